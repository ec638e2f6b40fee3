#!/usr/bin/python3
"""Checks that docs/safety.md counts the tests as the build holds them.

Each row of the table of what was tried names its tests in backticks in its "how" column: a suite, a test,
or a parameterised test's own case (`Suite/Case`), with * for any part of a name. Its "cases" column counts
them: one number per named test, joined by " + ". A row that names no test says what it covers in words.

Usage: check_docs.py [--write] REPO BUILD   (BUILD: a configured build whose tests ctest lists;
--write puts the build's counts in the table instead of checking them)
"""

import fnmatch
import re
import subprocess
import sys

TABLE_HEAD = "| fault class | how | cases | found |"
TEST_LIKE = re.compile(r"[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*(?:[./][A-Za-z0-9*]+)*")  # CamelCase, as tests are named


def test_names(build):
    listing = subprocess.run(["ctest", "--test-dir", build, "-N"], capture_output=True, text=True, check=True).stdout
    return [line.split(": ", 1)[1].strip() for line in listing.splitlines() if re.match(r"\s*Test\s+#\d+: ", line)]


def stands_for(name, test):
    """The parts of `name` are parts of the test's full name, in the same order."""
    have = iter(re.split(r"[./]", test))
    return all(any(fnmatch.fnmatchcase(part, wanted) for part in have) for wanted in re.split(r"[./]", name))


def count(name, tests):
    return sum(stands_for(name, test) for test in tests)


def main(args):
    write = args[:1] == ["--write"]
    repo, build = args[1:3] if write else args[0:2]
    tests = test_names(build)
    path = f"{repo}/docs/safety.md"
    lines = open(path, encoding="utf-8").read().split("\n")
    start = lines.index(TABLE_HEAD) + 2
    problems = []
    for i in range(start, len(lines)):
        if not lines[i].startswith("| "):
            break
        cells = [cell.strip() for cell in lines[i].strip().strip("|").split(" | ")]
        what, how, cases = cells[0][:60], cells[1], cells[2]
        named = [n for n in re.findall(r"`([^`]+)`", how) if TEST_LIKE.fullmatch(n)]
        for n in named:
            if not count(n, tests):
                problems.append(f"'{what}': `{n}` names no test of the build")
        if not named:
            if re.search(r"\d", cases):
                problems.append(f"'{what}': counts {cases!r} but names no test")
            continue
        counts = " + ".join(str(count(n, tests)) for n in named)
        if write:
            cells[2] = counts
            lines[i] = "| " + " | ".join(cells) + " |"
        elif cases != counts:
            problems.append(f"'{what}': cases {cases!r}, but {', '.join(named)} are {counts}")
    if write:
        open(path, "w", encoding="utf-8").write("\n".join(lines))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problems; tests/docs/check_docs.py --write {repo} {build} puts in the counts")
        return 1
    print("docs/safety.md counts the tests as the build holds them")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
