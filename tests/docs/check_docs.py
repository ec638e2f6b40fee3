#!/usr/bin/python3
"""Checks the figures and names that the pages state against the tree and the build, so that none is typed by
hand and left behind:

- docs/safety.md's table of what was tried. Each row names its tests in backticks in its "how" column: a
  suite, a test, or a parameterised test's own case (`Suite/Case`), with * for any part of a name. Its
  "cases" column counts them: one number per named test, joined by " + ". A row that names no test says
  what it covers in words.
- docs/safety.md: the writes of the safety suite's fixture and the last of its versions, one fewer than
  NextRunTest's cases (one for each version, from none written on).
- docs/safety-fuzz.md: the seeds of each run in its table, the non-empty files of fuzz/seeds/<target>
  (libFuzzer skips an empty one); the tests that skip under AddressSanitizer, counted as the build holds
  them. With --asan-junit, also that they are exactly the tests that a sanitizer build's run (ctest
  --output-junit) skipped with a reason naming AddressSanitizer.
- README.md: the jobs of scripts/setup that scripts/test-all and the scripts it runs install; each line of
  the sample that it shows becoming another, a line of examples/ide/TOOLS.INI and of its result; every
  name that its table of folders gives a folder, found in that folder; every test it names.
- docs/installers.md: each status that the MSI test accepts for a failed install.

Usage: check_docs.py [--write | --asan-junit FILE] REPO BUILD   (BUILD: a configured build whose tests
ctest lists; --write puts the build's counts in the safety table instead of checking them)
Exit status 1 when anything differs, each difference on a line of its own.
"""

import fnmatch
import functools
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree

TABLE_HEAD = "| fault class | how | cases | found |"
# CamelCase, as suites and tests are named, or a one-word prefix of a parameterised suite ("Outcomes/").
TEST_LIKE = re.compile(r"(?:[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*|[A-Z][a-z0-9]+(?=[./]))(?:[./][A-Za-z0-9*]+)*")
NUMBER_WORDS = ["no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"]
ASAN_SKIPS = re.compile(r"(\d+) tests skip under AddressSanitizer")


def test_names(build):
    listing = subprocess.run(["ctest", "--test-dir", build, "-N"], capture_output=True, text=True, check=True).stdout
    return tuple(line.split(": ", 1)[1].strip() for line in listing.splitlines() if re.match(r"\s*Test\s+#\d+: ", line))


def parts(name):
    return re.split(r"[./]", name)


def parts_stand_for(wanted, have):
    """Each of the `wanted` parts is one of the parts a test's name `have`s, in the same order."""
    have = iter(have)
    return all(any(part == w or "*" in w and fnmatch.fnmatchcase(part, w) for part in have) for w in wanted)


def stands_for(name, test):
    return parts_stand_for(parts(name), parts(test))


@functools.cache  # the pages name about a hundred tests, many more than once, out of thousands
def count(name, tests):
    wanted = parts(name)
    return sum(parts_stand_for(wanted, have) for have in test_parts(tests))


@functools.cache
def test_parts(tests):
    return [parts(test) for test in tests]


def named_tests(text, tests):
    """The backticked names in `text` that look like tests or stand for one."""
    return [n for n in re.findall(r"`([^`]+)`", text) if TEST_LIKE.fullmatch(n) or count(n, tests)]


def unknown_names(where, names, tests):
    return [f"{where}: `{n}` names no test of the build" for n in names if not count(n, tests)]


def safety_table(lines, tests, write):
    problems = []
    for i in range(lines.index(TABLE_HEAD) + 2, len(lines)):
        if not lines[i].startswith("| "):
            break
        cells = [cell.strip() for cell in lines[i].strip().strip("|").split(" | ")]
        what, how, cases = cells[0][:60], cells[1], cells[2]
        named = named_tests(how, tests)
        problems += unknown_names(f"safety.md '{what}'", named, tests)
        if not named:
            if re.search(r"\d", cases):
                problems.append(f"safety.md '{what}': counts {cases!r} but names no test")
            continue
        counts = " + ".join(str(count(n, tests)) for n in named)
        if write:
            cells[2] = counts
            lines[i] = "| " + " | ".join(cells) + " |"
        elif cases != counts:
            problems.append(f"safety.md '{what}': cases {cases!r}, but {', '.join(named)} are {counts}")
    return problems


def fixture_writes(page, tests):
    writes = count("NextRunTest", tests) - 1
    said = [f"needs {NUMBER_WORDS[writes] if 0 <= writes < len(NUMBER_WORDS) else writes} writes in one run",
            f"on versions 0…{writes}"]
    return [f"safety.md: the safety suite's fixture, {s} (NextRunTest's cases, less one)" for s in said if s not in page]


def fuzz_seeds(repo, page):
    problems = []
    for target, row in re.findall(r"^\| `(\w+)_fuzz` \|(.*)$", page, re.M):
        seeds = sum(1 for f in (repo / "fuzz" / "seeds" / target).iterdir() if f.stat().st_size > 0)
        problems += [f"safety-fuzz.md: {target}_fuzz says {n} seeds; fuzz/seeds/{target} holds {seeds} non-empty files"
                     for n in re.findall(r"(\d+) seeds", row) if int(n) != seeds]
    return problems


def paragraph(page, pattern):
    return next((p for p in page.split("\n\n") if pattern.search(p)), "")


def asan_skips(page, tests):
    text = paragraph(page, ASAN_SKIPS)
    if not text:
        return ["safety-fuzz.md: no paragraph says how many tests skip under AddressSanitizer"]
    named = named_tests(text, tests)
    counted = sum(count(n, tests) for n in named)
    problems = unknown_names("safety-fuzz.md, the tests skipped under AddressSanitizer", named, tests)
    if int(ASAN_SKIPS.search(text).group(1)) != counted:
        problems.append(f"safety-fuzz.md: {ASAN_SKIPS.search(text).group(0)}, but {', '.join(named)} are {counted}")
    return problems


def asan_junit(page, tests, junit):
    named = named_tests(paragraph(page, ASAN_SKIPS), tests)
    said = {t for t in tests if any(stands_for(n, t) for n in named)}
    skipped = {case.get("name") for case in xml.etree.ElementTree.parse(junit).getroot().iter("testcase")
               if case.find("skipped") is not None and "AddressSanitizer" in (case.findtext("system-out") or "")}
    return [f"safety-fuzz.md: `{t}` skipped under AddressSanitizer, and the page does not say so" for t in sorted(skipped - said)] + \
           [f"safety-fuzz.md: `{t}` said to skip under AddressSanitizer, but it did not" for t in sorted(said - skipped)]


def setup_jobs(repo, readme):
    """The jobs that scripts/setup is called with by test-all and by the scripts it runs, in the table's order."""
    jobs = re.findall(r"^\s*\[(\w+)\]=", (repo / "scripts" / "setup").read_text(), re.M)
    installed, seen, todo = set(), set(), ["test-all"]
    while todo:
        script = todo.pop()
        seen.add(script)
        code = "\n".join(l for l in (repo / "scripts" / script).read_text().splitlines() if not l.lstrip().startswith("#"))
        installed |= {w for called in re.findall(r"scripts/setup((?: [a-z]+)+)", code) for w in called.split()}
        todo += [s for s in re.findall(r"scripts/([a-z-]+)", code) if s not in seen and (repo / "scripts" / s).is_file()]
    names = [f"`{job}`" for job in jobs if job in installed]
    said = f"the jobs {', '.join(names[:-1])} and {names[-1]} of `scripts/setup`"
    others = [f"`{job}`" for job in jobs if job not in installed]
    problems = [] if said in readme else [f"README.md: scripts/test-all installs {said}"]
    return problems + [f"README.md: scripts/test-all does not install {job}, and the README does not say so"
                       for job in others if f"not {job}" not in readme]


def sample_lines(repo, readme):
    before = (repo / "examples" / "ide" / "TOOLS.INI").read_bytes().decode("utf-8").split("\r\n")
    after = (repo / "tests" / "fixtures" / "TOOLS.INI.after").read_bytes().decode("utf-8").split("\r\n")
    shown = re.findall(r"`([^`]+)`\s+becomes\s+`([^`]*)`", readme)
    problems = [] if shown else ["README.md: shows no line of the sample becoming another"]
    return problems + [f"README.md: `{old}` becomes `{new}`: not a line of the sample and one of its result"
                       for old, new in shown if old not in before or new not in after]


def folder_names(repo, readme):
    problems = []
    for folder, what in re.findall(r"^\| `([\w/]+/)` \| (.*) \|$", readme, re.M):
        files = [f for f in (repo / folder).rglob("*") if f.is_file()]
        text = "\n".join(f.read_text(errors="replace") for f in files)
        for name in re.findall(r"`([^`]+)`", what):
            plain = name.rstrip("/")
            found = (repo / folder / plain).exists() or (repo / plain).exists() or plain in text or \
                any(f.stem == plain or f.name == plain for f in files)
            if not found:
                problems.append(f"README.md: `{name}` is not in {folder}")
    return problems


def readme_tests(readme, tests):
    """The README names tests by their suite (a name ending in Test or Tests) or in full."""
    prose = re.sub(r"^```.*?^```", "", readme, flags=re.M | re.S)
    names = [n for n in re.findall(r"`([^`]+)`", prose) if TEST_LIKE.fullmatch(n) and re.search(r"Tests?(?:[./]|$)", n)]
    return unknown_names("README.md", names, tests)


def msi_codes(repo):
    """docs/installers.md names each status that the MSI test takes for a failed install."""
    test = (repo / "tests" / "app" / "msi_win32_test.cpp").read_text()
    page = (repo / "docs" / "installers.md").read_text(encoding="utf-8")
    codes = sorted(set(re.findall(r"status == (ERROR_\w+)", test)))
    if not codes:
        return ["msi_win32_test.cpp: no status compared with an ERROR_ code, which installers.md could name"]
    return [f"installers.md: the MSI test takes {code} for a failed install; the page does not name it"
            for code in codes if f"`{code}`" not in page]


def main(args):
    write = args[:1] == ["--write"]
    junit = args[1] if args[:1] == ["--asan-junit"] else None
    repo, build = args[-2:]
    repo = pathlib.Path(repo)
    tests = test_names(build)
    safety_path = repo / "docs" / "safety.md"
    lines = safety_path.read_text(encoding="utf-8").split("\n")
    fuzz_page = (repo / "docs" / "safety-fuzz.md").read_text(encoding="utf-8")
    readme = (repo / "README.md").read_text(encoding="utf-8")
    problems = safety_table(lines, tests, write)
    problems += fixture_writes("\n".join(lines), tests)
    problems += fuzz_seeds(repo, fuzz_page) + asan_skips(fuzz_page, tests)
    problems += setup_jobs(repo, readme) + sample_lines(repo, readme) + folder_names(repo, readme)
    problems += readme_tests(readme, tests) + msi_codes(repo)
    if junit:
        problems += asan_junit(fuzz_page, tests, junit)
    if write:
        safety_path.write_text("\n".join(lines), encoding="utf-8")
    for problem in problems:
        print(problem)
    if problems:
        print(f"the pages and the tree differ in {len(problems)} places (the safety table's counts: "
              f"tests/docs/check_docs.py --write {repo} {build})")
        return 1
    print("the pages state the tree's and the build's figures")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
