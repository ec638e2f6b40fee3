#!/usr/bin/python3
"""Generates TOOLS.INI benchmark files, each with the file the program should leave behind.

Every file is CRLF, starts with a hand-written looking header and holds other sections besides the two
lists; [UV2] and [C51] each hold N numbered entries. The cases:

  first-run   no maker entries: the program writes CDB<N> and TDRV<N> (2 writes)
  second-run  the result of a first run: nothing changes (0 writes)
  duplicates  the maker's driver at TDRV0 in accepted form, then N-1 entries holding "\\QV-" that the
              clearing pass empties one by one (N-1 writes); [UV2] as after a first run
  sample-first, sample-second
              the sample IDE folder's TOOLS.INI (examples/ide) and its result (tests/fixtures), whatever
              the size asked for: the file a real run meets

The numbered lists are written "KEY=value", as the IDE itself writes them, so the expected result does
not depend on how an editor keeps spacing; the header keeps hand-made spacing and one non-ASCII name.

Usage: gen_tools_ini.py OUTDIR [--sizes 10,100,...] [--cases first-run,...]
writes OUTDIR/<case>-<N>.ini and OUTDIR/<case>-<N>.expected.ini.
"""

import argparse
import pathlib
import re
from dataclasses import dataclass

CASES = ("first-run", "second-run", "duplicates")
SAMPLE_CASES = ("sample-first", "sample-second")
SIZES = (10, 100, 1_000, 10_000, 100_000)
REPO = pathlib.Path(__file__).resolve().parent.parent
STEP_TABLE = REPO / "toolreg" / "toolreg.h"
SAMPLE_BEFORE = REPO / "examples" / "ide" / "TOOLS.INI"
SAMPLE_AFTER = REPO / "tests" / "fixtures" / "TOOLS.INI.after"
SAMPLE_WRITES = 3  # the database added, a driver replaced, a later one emptied


def step_texts(name):
    """The texts of one row of the program's step table, the one place where they are written:
    {"section": "UV2", "written": ..., ...}."""
    row = re.search(r"RegistrationStep %s = \{(.*?)\};" % name, STEP_TABLE.read_text(), re.S).group(1)
    fields = re.findall(r'\.(\w+) = TEXT\("((?:[^"\\]|\\.)*)"\)', row)
    return {field: re.sub(r"\\(.)", r"\1", text) for field, text in fields}


DATABASE_VALUE = step_texts("kDeviceDatabase")["written"]
DRIVER_VALUE = step_texts("kTargetDriver")["written"]
DRIVER_ACCEPTED = step_texts("kTargetDriver")["accepted"]


@dataclass
class CaseFiles:
    before: bytes
    after: bytes
    writes: int


def database_entry(i):
    makers = ("Acme Device", "Zebra Chips", "Nordlicht Halbleiter", "Kestrel Micro")
    return f'UV4\\DB{i:05d}.CDB("{makers[i % len(makers)]} Database {i}")'


def driver_entry(i):
    forms = ('BIN\\ZZ{0}-LINK.dll("ZZ-Link Debugger {0}")',
             'BIN\\MON51_{0}.dll ("Monitor-51 Driver {0}")',
             'Tools{0}\\BIN\\ACME.dll("Acme Emulator {0}")')
    return forms[i % len(forms)].format(i)


def old_maker_driver(i):
    forms = ('BIN\\QV-LINK{0}.dll("QV-LINK Driver {0}")',
             'Quorvane\\BIN\\QV-OLD{0}.dll("QV Legacy Driver {0}")')
    return forms[i % len(forms)].format(i)


def render(title, databases, drivers, new_driver=None):
    """The whole file, with CDB0.. = `databases` and TDRV0.. = `drivers`. A run inserts a key after the
    section's last entry line: the last CDB is that already, a new driver lands after RTOS0."""
    lines = [f"; Tool registry of an embedded-software IDE ({title})",
             "; Edited by hand and by installers: keep the comments, spacing and odd lines below.",
             "",
             "[UV2]",
             'ORGANIZATION = "Nordwind Gerätebau GmbH"',
             "NAME = Jürgen Fischer",
             "EMAIL=  jf@nordwind.example  "]
    lines += [f"CDB{i}={value}" for i, value in enumerate(databases)]
    lines += ["; more databases can be added here",
              "",
              "[ARM]  ; Cortex tools",
              'PATH = "C:\\Programme\\Entwicklung\\ARM\\"',
              'TDRV0 = BIN\\ULINK.dll("Not a C51 driver")',
              "",
              "[C51]",
              "PATH = C:\\Tools\\C51\\",
              "VERSION = V9.61",
              'BOOK0 = HLP\\Release_Notes.htm("Release Notes")']
    lines += [f"TDRV{i}={value}" for i, value in enumerate(drivers)]
    lines.append('RTOS0=Dummy.DLL("Dummy")')
    if new_driver is not None:
        lines.append(f"TDRV{len(drivers)}={new_driver}")
    lines += ["; drivers end",
              "",
              "[Extensions]",
              "a51=*.a51;*.asm",
              "c51=*.c",
              ""]
    return "\r\n".join(lines).encode("utf-8")


def make_case(kind, n):
    if kind in SAMPLE_CASES:
        after = SAMPLE_AFTER.read_bytes()
        before = SAMPLE_BEFORE.read_bytes() if kind == "sample-first" else after
        return CaseFiles(before, after, SAMPLE_WRITES if kind == "sample-first" else 0)
    title = f"benchmark file: {kind}, {n} entries a list"
    databases = [database_entry(i) for i in range(n)]
    drivers = [driver_entry(i) for i in range(n)]
    first_result = render(title, databases + [DATABASE_VALUE], drivers, DRIVER_VALUE)
    if kind == "first-run":
        return CaseFiles(render(title, databases, drivers), first_result, 2)
    if kind == "second-run":
        return CaseFiles(first_result, first_result, 0)
    if kind == "duplicates":
        databases.append(DATABASE_VALUE)
        before = [DRIVER_ACCEPTED] + [old_maker_driver(i) for i in range(1, n)]
        after = [DRIVER_ACCEPTED] + [""] * (n - 1)
        return CaseFiles(render(title, databases, before), render(title, databases, after), n - 1)
    raise ValueError(f"unknown case {kind}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir", type=pathlib.Path, nargs="?")
    parser.add_argument("--step-texts", action="store_true",
                        help="print the texts read from the step table, one name.field=text a line, and stop "
                             "(toolreg_test compares them with the table itself)")
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    if args.step_texts:
        for name in ("kDeviceDatabase", "kTargetDriver"):
            for field, text in step_texts(name).items():
                print(f"{name}.{field}={text}")
        return
    if args.outdir is None:
        parser.error("OUTDIR is needed")
    args.outdir.mkdir(parents=True, exist_ok=True)
    for kind in args.cases.split(","):
        for n in map(int, args.sizes.split(",")):
            case = make_case(kind, n)
            (args.outdir / f"{kind}-{n}.ini").write_bytes(case.before)
            (args.outdir / f"{kind}-{n}.expected.ini").write_bytes(case.after)
            print(f"{kind}-{n}: {len(case.before)} bytes, {case.writes} writes")


if __name__ == "__main__":
    main()
