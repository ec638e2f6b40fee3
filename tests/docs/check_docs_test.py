#!/usr/bin/python3
"""The docs checker's own test. A copy of the tree passes it; each case changes one figure or name of a page
in a copy, and the checker must then print a line that says so and exit with status 1. So the checker
cannot lose a comparison, take a name that matches no test, or print its problems and pass.

Usage: check_docs_test.py REPO BUILD CASE   (check_docs_test.py --list: the cases, one a line)
"""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import quoteattr

sys.dont_write_bytecode = True  # nothing written into the tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_docs  # noqa: E402  (the checker under test, beside this file)

ASAN_PARAGRAPH = re.compile(r"^\d+ tests skip under AddressSanitizer.*?\n\n", re.M | re.S)


def plus_one(match):
    return str(int(match.group(1)) + 1) + match.group(0)[len(match.group(1)):]


def first_row_cells(page, change):
    """The first row of the safety table with `change` applied to its list of cells."""
    lines = page.split("\n")
    row = lines.index("| fault class | how | cases | found |") + 2
    cells = lines[row].split(" | ")
    change(cells)
    lines[row] = " | ".join(cells)
    return "\n".join(lines)


def cell_count_plus_one(cells):
    cells[2] = re.sub(r"(\d+)", plus_one, cells[2], count=1)


def cell_names_no_test(cells):
    cells[1] += " (`NoSuchCaseTest`)"


def sub(pattern, replacement):
    """A change made by one re.sub, which must change something."""
    def change(page):
        changed, made = re.subn(pattern, replacement, page, count=1, flags=re.M | re.S)
        if not made:
            raise SystemExit(f"the page no longer holds {pattern!r}: the case needs mending")
        return changed
    return change


# name: (page, change, what the checker must print)
CASES = {
    "SafetyTableCountWrong": ("docs/safety.md", lambda p: first_row_cells(p, cell_count_plus_one), "cases '"),
    "SafetyTableNamesNoTest": ("docs/safety.md", lambda p: first_row_cells(p, cell_names_no_test),
                               "`NoSuchCaseTest` names no test"),
    "OneWordPrefixMisspelt": ("docs/safety.md", sub(r"`Outcomes/(\w+)`", r"`Outcome/\1`"), "`Outcome/"),
    "FixtureWritesWrong": ("docs/safety.md", sub(r"needs \w+ writes in one run", "needs many writes in one run"),
                           "the safety suite's fixture, needs"),
    "FixtureVersionsWrong": ("docs/safety.md", sub(r"on versions 0…(\d+)", "on versions 0…9"), "on versions 0…"),
    "FuzzSeedsWrong": ("docs/safety-fuzz.md", sub(r"(\d+) seeds", plus_one), "non-empty files"),
    "AsanSkipCountWrong": ("docs/safety-fuzz.md", sub(r"^(\d+) tests skip under AddressSanitizer", plus_one),
                           "tests skip under AddressSanitizer, but"),
    "AsanSkipNamesNoTest": ("docs/safety-fuzz.md", sub(r"(tests skip under AddressSanitizer)", r"\1 (`NoSuchCaseTest`)"),
                            "`NoSuchCaseTest` names no test"),
    "SetupJobLeftOut": ("README.md", sub(r"the jobs [^\n]*?`native`, ", "the jobs "), "scripts/test-all installs"),
    "SetupJobLeftOutUnsaid": ("README.md", sub(r"not `bench`", "not the benchmarks' job"), "does not install `bench`"),
    "SampleLineWrong": ("README.md", sub(r"becomes `TDRV4 = `", "becomes `TDRV4=`"), "`TDRV4=`"),
    "FolderNameGone": ("README.md", sub(r"`AdjustToolRegistry`", "`AdjustToolRegistries`"),
                       "`AdjustToolRegistries` is not in toolreg/"),
    "ReadmeTestGone": ("README.md", sub(r"`ToolRegistryTest\.(\w+)`", r"`ToolRegistryTest.\1Again`"),
                       "Again` names no test"),
    "MsiStatusUnnamed": ("docs/installers.md", sub(r"`ERROR_FUNCTION_FAILED`", "the function's failure"),
                         "ERROR_FUNCTION_FAILED"),
}
# A sanitizer run's results: the tests the page names skipped for AddressSanitizer, one more, or one fewer.
JUNIT_CASES = {"AsanJunitAgrees": (0, None), "AsanJunitSkipsAnother": (1, "the page does not say so"),
               "AsanJunitRunsOneItNames": (-1, "but it did not")}


def copy_of(repo, scratch):
    """The tree without its build trees and history."""
    def leave_out(folder, names):
        top = pathlib.Path(folder) == repo
        return [n for n in names if top and (n.startswith("build") or n in ("out", ".git"))]
    return pathlib.Path(shutil.copytree(repo, scratch / "repo", ignore=leave_out))


def run_checker(repo, copy, build, *options):
    result = subprocess.run([sys.executable, str(repo / "tests/docs/check_docs.py"), *options, str(copy), build],
                            capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def junit(tests, skipped):
    """What ctest --output-junit writes, for a run in which `skipped` skipped for AddressSanitizer."""
    def case(test):
        if test not in skipped:
            return f"<testcase name={quoteattr(test)} status=\"run\"><system-out></system-out></testcase>"
        return (f"<testcase name={quoteattr(test)} status=\"notrun\"><skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>"
                "<system-out>[  SKIPPED ] AddressSanitizer inflates memory</system-out></testcase>")
    return '<?xml version="1.0" encoding="UTF-8"?><testsuite>' + "".join(map(case, tests)) + "</testsuite>"


def junit_case(repo, copy, build, scratch, shift):
    tests = check_docs.test_names(build)
    page = (copy / "docs/safety-fuzz.md").read_text(encoding="utf-8")
    named = check_docs.named_tests(ASAN_PARAGRAPH.search(page).group(0), tests)
    skipped = [t for t in tests if any(check_docs.stands_for(n, t) for n in named)]
    if shift < 0:
        skipped.pop()
    elif shift > 0:
        skipped.append(next(t for t in tests if t not in skipped))
    (scratch / "asan.xml").write_text(junit(tests, set(skipped)), encoding="utf-8")
    return run_checker(repo, copy, build, "--asan-junit", str(scratch / "asan.xml"))


def run_case(repo, build, case, scratch):
    copy = copy_of(repo, scratch)
    if case in JUNIT_CASES:
        shift, said = JUNIT_CASES[case]
        return junit_case(repo, copy, build, scratch, shift) + (said,)
    if case in CASES:
        page, change, said = CASES[case]
        (copy / page).write_text(change((copy / page).read_text(encoding="utf-8")), encoding="utf-8")
        return run_checker(repo, copy, build) + (said,)
    return run_checker(repo, copy, build) + (None,)


def main(args):
    if args == ["--list"]:
        print("\n".join(["TreeAsItIs", *CASES, *JUNIT_CASES]))
        return 0
    repo, build, case = pathlib.Path(args[0]).resolve(), args[1], args[2]
    with tempfile.TemporaryDirectory() as scratch:
        status, output, said = run_case(repo, build, case, pathlib.Path(scratch))
    print(output, end="")
    if said is None and status != 0:
        print(f"{case}: the checker fails the tree (status {status}); it should pass it")
        return 1
    if said is not None and (status != 1 or said not in output):
        print(f"{case}: the checker should have said {said!r} and exited with status 1; it exited with {status}")
        return 1
    print(f"{case}: as it should be")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
