#!/usr/bin/python3
"""Times whole runs of qvreg side by side with reference processes, in one interleaved session.

For every case file (gen_tools_ini.py) and list length, each repetition runs every program once, in an
order that rotates between repetitions, each on a fresh, flushed copy of the case file in a scratch
folder:

  qvreg         the native program (exit status 0, result equal byte for byte to the expected file; on
                the first repetition a second run over its result must leave the file untouched)
  baseline      with --baseline, another build of it (an earlier commit), checked the same way
  floor         bench_floor with the case's number of writes: the least I/O a correct run needs
  noop          bench_noop: the cost of starting any process
  wine          qvreg.exe under Wine (warm prefix, persistent server), checked by the entries it leaves

Each run is timed by bench_measure, a small static parent: wall time from fork to reaping, user+system
CPU time and peak RSS of the program's own process (wait4).
Writes results/samples.csv (every run), results/results.csv (medians), results/wall_time.png and
results/results.md (tables, goals, machine). Needs python3-matplotlib for the plot.
"""

import argparse
import csv
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__
import gen_tools_ini  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
REGISTRY = "TOOLS.INI"
RUN_TIMEOUT_S = 1800
MIB = 1 << 20


@dataclass
class Program:
    name: str
    argv: list            # the case's write count replaces the "{writes}" item
    env: dict
    check: str            # "exact" (bytes equal the expected file), "entries" (same list entries) or "status"
    max_n: int = 10 ** 9
    max_writes: int = 10 ** 9

    def command(self, case):
        return [a.format(writes=case.writes) for a in self.argv]

    def covers(self, n, case):
        return n <= self.max_n and case.writes <= self.max_writes


@dataclass
class Sample:
    program: str
    case: str
    n: int
    rep: int
    file_bytes: int
    writes: int
    wall_s: float
    cpu_s: float
    maxrss_kib: int
    status: int
    verdict: str = "ok"


@dataclass
class Stamp:
    inode: int
    mtime_ns: int
    ctime_ns: int

    @staticmethod
    def of(path):
        st = os.stat(path)
        return Stamp(st.st_ino, st.st_mtime_ns, st.st_ctime_ns)


class Runner:
    """Runs programs one at a time in a scratch folder, each under bench_measure."""

    def __init__(self, measure, folder, stderr_path):
        self.measure, self.folder, self.stderr_path = measure, folder, stderr_path
        self.path = folder / REGISTRY

    def measured(self, argv, env):
        """(wall seconds, exit status, CPU seconds, peak RSS KiB) of one run of argv's own process."""
        done = subprocess.run([str(self.measure), str(RUN_TIMEOUT_S), str(self.stderr_path)] + argv,
                              env=env, cwd=self.folder, stdout=subprocess.PIPE, check=True, text=True)
        wall_ns, cpu_ns, maxrss_kib, status = map(int, done.stdout.split())
        return wall_ns / 1e9, status, cpu_ns / 1e9, maxrss_kib

    def lay_fresh_copy(self, data):
        """Puts the case file in place as a new, flushed file, so no earlier run's dirty pages or kept
        parse carry over and the timed run's own flushes pay only for its own writes."""
        for entry in self.folder.iterdir():
            entry.unlink()
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        folder_fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(folder_fd)
        os.close(folder_fd)

    def run_one(self, program, kind, n, rep, case):
        self.lay_fresh_copy(case.before)
        stamp = Stamp.of(self.path)
        wall, status, cpu, maxrss = self.measured(program.command(case), program.env)
        sample = Sample(program.name, kind, n, rep, len(case.before), case.writes, wall, cpu, maxrss, status)
        problem = f"exit status {status}" if status != 0 else self.verify(program, case, stamp)
        if not problem and rep == 0 and program.check == "exact":
            problem = self.verify_settled(program)
        if problem:
            detail = self.stderr_path.read_text(errors="replace").strip()[:300]
            sample.verdict = problem + (f" ({detail})" if detail else "")
            print(f"  ! {program.name} {kind} {n}: {sample.verdict}", file=sys.stderr)
        return sample

    def verify(self, program, case, before_stamp):
        """Empty when the run left what it should, else why not."""
        if program.check == "status":
            return ""
        data = self.path.read_bytes()
        if case.writes == 0 and (data != case.before or Stamp.of(self.path) != before_stamp):
            return "wrote with nothing to change"
        if program.check == "exact" and data != case.after:
            return "result differs from the expected bytes"
        if program.check == "entries" and list_entries(data) != list_entries(case.after):
            return "result entries differ from the expected ones"
        return ""

    def verify_settled(self, program):
        """A second run over the program's own result must succeed and write nothing."""
        before, stamp = self.path.read_bytes(), Stamp.of(self.path)
        _, status, _, _ = self.measured(program.command(NO_WRITES), program.env)
        if status != 0:
            return f"second run exited {status}"
        if self.path.read_bytes() != before or Stamp.of(self.path) != stamp:
            return "second run changed the file"
        if sorted(p.name for p in self.folder.iterdir()) != [REGISTRY]:
            return "second run left other files"
        return ""

    def warm_up(self, programs):
        case = gen_tools_ini.make_case("first-run", 10)
        for program in programs:
            self.lay_fresh_copy(case.before)
            self.measured(program.command(case), program.env)


NO_WRITES = gen_tools_ini.CaseFiles(b"", b"", 0)


def list_entries(data):
    """The [UV2] CDB* and [C51] TDRV* entries as the platform would read them (first one wins)."""
    entries, section = {}, None
    for raw in data.decode("utf-8", "surrogateescape").splitlines():
        line = raw.strip()
        if line.startswith("["):
            section = line[1:line.find("]")].strip().upper() if "]" in line else None
        elif "=" in line and section in ("UV2", "C51"):
            key, value = (part.strip() for part in line.split("=", 1))
            if key.upper().startswith(("CDB", "TDRV")):
                entries.setdefault((section, key.upper()), value)
    return {k: v for k, v in entries.items() if v}


def native_env():
    return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}


def wine_env(prefix):
    env = native_env()
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env["HOME"] = os.environ.get("HOME", "/root")
    return env


def prepare_wine(args):
    """A warm prefix with a persistent server, or None (and why) when Wine cannot be used."""
    wine = shutil.which("wine")
    if not args.wine_exe.is_file():
        return None, f"{args.wine_exe} not found"
    if wine is None or shutil.which("wineserver") is None:
        return None, "wine not installed"
    env = wine_env(args.wine_prefix)
    args.wine_prefix.mkdir(parents=True, exist_ok=True)
    subprocess.run([wine, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=600, check=False)
    # Kept alive across runs, as a desktop session would keep it: the runs then pay no server start.
    subprocess.run(["wineserver", "-p"], env=env, timeout=60, check=False)
    return Program("wine", [wine, str(args.wine_exe)], env, "entries", max_n=args.wine_max,
                   max_writes=args.wine_max_writes), ""


def stop_wine(program):
    if program is not None:
        subprocess.run(["wineserver", "-k"], env=program.env, timeout=60, check=False)


def programs_from(args):
    listed = [Program("qvreg", [str(args.qvreg)], native_env(), "exact")]
    if args.baseline:
        listed.append(Program("baseline", [str(args.baseline)], native_env(), "exact"))
    listed.append(Program("floor", [str(args.floor), "{writes}", REGISTRY], native_env(), "status"))
    listed.append(Program("noop", [str(args.noop)], native_env(), "status"))
    return [p for p in listed if p.name not in args.skip]


def repetitions(n, writes, args):
    """Fewer repetitions where one run is long: the large lists and the many-write duplicates."""
    base = {SAMPLE_ENTRIES: 41, 10: 15, 100: 15, 1_000: 11, 10_000: 7}.get(n, 5)
    if writes > 1_000:
        base = 3
    return max(3, round(base * args.reps_scale))


def sizes_of(kind, args):
    """The sample is one file, shown at the length of its longer list."""
    return [SAMPLE_ENTRIES] if kind in gen_tools_ini.SAMPLE_CASES else args.sizes


SAMPLE_ENTRIES = 5


def run_session(args, programs, runner):
    samples = []
    for kind in args.cases:
        for n in sizes_of(kind, args):
            if kind == "duplicates" and n > args.duplicates_max:
                continue
            case = gen_tools_ini.make_case(kind, n)
            chosen = [p for p in programs if p.covers(n, case)]
            reps = repetitions(n, case.writes, args)
            began = time.monotonic()
            for rep in range(reps):
                shift = rep % len(chosen)
                for program in chosen[shift:] + chosen[:shift]:
                    samples.append(runner.run_one(program, kind, n, rep, case))
            print(f"{kind:>10} {n:>7}: {reps} reps of {', '.join(p.name for p in chosen)} "
                  f"in {time.monotonic() - began:.1f} s", flush=True)
    return samples


def medians(samples):
    """{(program, case, n): row} with the medians of each measure over the repetitions."""
    groups = {}
    for s in samples:
        groups.setdefault((s.program, s.case, s.n), []).append(s)
    table = {}
    for key, group in groups.items():
        table[key] = dict(program=key[0], case=key[1], n=key[2], reps=len(group),
                          file_bytes=group[0].file_bytes, writes=group[0].writes,
                          wall_s=statistics.median(s.wall_s for s in group),
                          cpu_s=statistics.median(s.cpu_s for s in group),
                          maxrss_kib=max(s.maxrss_kib for s in group),
                          failures=sum(s.verdict != "ok" for s in group))
    return table


def write_csv(path, rows):
    rows = list(rows)
    with open(path, "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)


@dataclass
class Goal:
    text: str
    checks: list = field(default_factory=list)  # (what, value, holds or None for a side figure, margin)

    def holds(self):
        judged = [c[2] for c in self.checks if c[2] is not None]
        return bool(judged) and all(judged)


def margin(value, limit, at_most=True):
    """How far a figure is from its limit, as a share of the limit."""
    spare = (limit - value) / limit if at_most else (value - limit) / limit
    return f"{spare:.0%} headroom" if spare >= 0 else f"misses by {-spare:.0%}"


def get(table, program, kind, n, measure):
    row = table.get((program, kind, n))
    return None if row is None else row[measure]


def goal_floor(table, args):
    goal = Goal("A first run at 100 entries a list: wall time within 1.3x of the floor "
                "(the other lengths as figures)")
    for kind in ("sample-first", "first-run", "duplicates"):
        for n in sizes_of(kind, args):
            mine, floor = get(table, "qvreg", kind, n, "wall_s"), get(table, "floor", kind, n, "wall_s")
            if mine and floor:
                ratio = mine / floor
                judged = kind == "first-run" and n == 100
                goal.checks.append((f"{kind} {n}", f"{ratio:.2f}x", ratio <= 1.3 if judged else None,
                                    margin(ratio, 1.3) if judged else ""))
    return goal


def goal_baseline(table, args):
    goal = Goal("The sample, first and second run: no slower than the baseline (medians of one session)")
    for kind in gen_tools_ini.SAMPLE_CASES:
        mine, base = (get(table, p, kind, SAMPLE_ENTRIES, "wall_s") for p in ("qvreg", "baseline"))
        if mine and base:
            goal.checks.append((kind, f"{mine * 1e3:.3f} ms against {base * 1e3:.3f} ms ({mine / base:.2f}x)",
                                mine <= base, margin(mine / base, 1.0)))
    for kind in ("first-run", "second-run", "duplicates"):
        for n in args.sizes:
            mine, base, floor = (get(table, p, kind, n, "wall_s") for p in ("qvreg", "baseline", "floor"))
            if mine and base and floor:
                goal.checks.append((f"{kind} {n}", f"{mine / floor:.2f}x the floor against {base / floor:.2f}x",
                                    None, ""))
    return goal


def goal_nothing(table, samples):
    goal = Goal("Nothing to change (second-run, 100 entries): writes nothing, CPU time within 1.5x of noop")
    noop = get(table, "noop", "second-run", 100, "cpu_s")
    mine = get(table, "qvreg", "second-run", 100, "cpu_s")
    if mine and noop:
        wrote = [s for s in samples if s.program == "qvreg" and s.case == "second-run" and s.verdict != "ok"]
        goal.checks.append(("file untouched in every second-run", f"{len(wrote)} runs wrote", not wrote, ""))
        ratio = mine / noop
        goal.checks.append(("qvreg CPU / noop CPU", f"{ratio:.2f}x ({mine * 1e3:.2f} ms / {noop * 1e3:.2f} ms)",
                            ratio <= 1.5, margin(ratio, 1.5)))
    return goal


def goal_linear(table):
    goal = Goal("Linear growth: time per entry at 100,000 within 2x of that at 1,000 (raw wall; net of noop)")
    for kind in ("first-run", "second-run", "duplicates"):
        big, small = get(table, "qvreg", kind, 100_000, "wall_s"), get(table, "qvreg", kind, 1_000, "wall_s")
        noop_big, noop_small = get(table, "noop", kind, 100_000, "wall_s"), get(table, "noop", kind, 1_000, "wall_s")
        if not (big and small):
            continue
        raw = (big / 100_000) / (small / 1_000)
        net = ((big - noop_big) / 100_000) / ((small - noop_small) / 1_000) if noop_big and noop_small else raw
        goal.checks.append((kind, f"{raw:.2f}x raw, {net:.2f}x net", raw <= 2 and net <= 2,
                            margin(max(raw, net), 2)))
    return goal


def goal_wine(table):
    goal = Goal("At 10,000 entries at least 100x faster than qvreg.exe under Wine")
    for kind in ("first-run", "second-run", "duplicates"):
        mine, wine = get(table, "qvreg", kind, 10_000, "wall_s"), get(table, "wine", kind, 10_000, "wall_s")
        if mine and wine:
            ratio = wine / mine
            goal.checks.append((kind, f"{ratio:.0f}x", ratio >= 100, margin(ratio, 100, at_most=False)))
    return goal


def shown(path):
    """A path as the results show it: from the top of the tree when it lies in it, so no machine's own
    folders are written into them."""
    return path.relative_to(REPO) if path.is_relative_to(REPO) else path


def duplicates_note(table, args):
    """The cap of the duplicates case, with what its longest list took as measured."""
    note = f"Duplicates case capped at {args.duplicates_max:,} entries: N-1 flushed whole-file writes a run"
    lengths = [n for (program, kind, n) in table if program == "qvreg" and kind == "duplicates"]
    longest = max(lengths, default=None)
    if longest is not None:
        row = table[("qvreg", "duplicates", longest)]
        note += f" ({fmt_time(row['wall_s'])} at {longest:,} here, {row['reps']} repetitions)"
    return note + f"; Wine only up to {args.wine_max_writes:,} writes."


def goal_memory(table):
    goal = Goal("Peak memory at most twice the file size plus 8 MiB, for these registry files "
                "(any file: the bound of docs/speed.md)")
    for (program, kind, n), row in sorted(table.items(), key=lambda item: (item[0][1], item[0][2])):
        if program != "qvreg":
            continue
        limit = 2 * row["file_bytes"] + 8 * MIB
        peak = row["maxrss_kib"] * 1024
        goal.checks.append((f"{kind} {n}", f"{peak / MIB:.1f} MiB of {limit / MIB:.1f} MiB", peak <= limit,
                            margin(peak, limit)))
    return goal


def machine_description(folder):
    def first(command):
        try:
            return subprocess.run(command, capture_output=True, text=True, timeout=30).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return "?"
    model = next((line.split(":", 1)[1].strip() for line in first(["lscpu"]).splitlines()
                  if line.startswith("Model name")), "?")
    return {"CPU": model, "cores": str(os.cpu_count()), "kernel": platform.release(),
            "load average at start": " ".join(f"{x:.1f}" for x in os.getloadavg()),
            "file system": first(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "-T", str(folder)]),
            "wine": first(["wine", "--version"]) if shutil.which("wine") else "not installed"}


def fmt_time(seconds):
    if seconds is None:
        return "–"
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def ratio_text(a, b):
    return f"{a / b:.2f}" if a and b else "–"


def case_table(table, kind, sizes):
    lines = ["| entries | file | writes | qvreg | floor | qvreg/floor | baseline | baseline/floor | noop | Wine "
             "| Wine/qvreg | qvreg CPU | noop CPU | qvreg peak RSS |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        row = table.get(("qvreg", kind, n))
        if row is None:
            continue
        wall = {p: get(table, p, kind, n, "wall_s") for p in ("qvreg", "floor", "baseline", "noop", "wine")}
        wine_ratio = f"{wall['wine'] / wall['qvreg']:.0f}" if wall["wine"] else "–"
        lines.append(f"| {n:,} | {row['file_bytes'] / 1024:,.0f} KiB | {row['writes']:,} | {fmt_time(wall['qvreg'])} "
                     f"| {fmt_time(wall['floor'])} | {ratio_text(wall['qvreg'], wall['floor'])} "
                     f"| {fmt_time(wall['baseline'])} | {ratio_text(wall['baseline'], wall['floor'])} "
                     f"| {fmt_time(wall['noop'])} | {fmt_time(wall['wine'])} "
                     f"| {wine_ratio} | {fmt_time(row['cpu_s'])} | {fmt_time(get(table, 'noop', kind, n, 'cpu_s'))} "
                     f"| {row['maxrss_kib'] / 1024:.1f} MiB |")
    return lines


def write_markdown(path, table, goals, samples, args, machine, notes):
    failures = [s for s in samples if s.verdict != "ok"]
    lines = ["# qvreg benchmark results", "",
             f"Run {time.strftime('%Y-%m-%d %H:%M')} by `bench/run.py`: whole processes, interleaved, "
             "each on a fresh flushed copy of the case file; medians over the repetitions "
             "(wall time, user+system CPU time), peak RSS is the largest seen.", "",
             "Machine: " + "; ".join(f"{k}: {v}" for k, v in machine.items()), ""]
    lines += [f"- {note}" for note in notes]
    lines.append("")
    for kind in args.cases:
        lines += [f"## {kind}", ""] + case_table(table, kind, sizes_of(kind, args)) + [""]
    lines += ["## Goals", ""]
    for goal in goals:
        verdict = "holds" if goal.holds() else ("not measured" if not goal.checks else "DOES NOT HOLD")
        lines.append(f"- **{goal.text}: {verdict}**")
        lines += [f"  - {what}: {value}{' — ' + margin if margin else ''}{' (fails)' if ok is False else ''}"
                  for what, value, ok, margin in goal.checks]
    lines += ["", f"Verification: {len(samples) - len(failures)} of {len(samples)} runs ok."]
    lines += [f"- {s.program} {s.case} {s.n} rep {s.rep}: {s.verdict}" for s in failures[:20]]
    path.write_text("\n".join(lines) + "\n")


def plot(path, table, args):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot skipped: matplotlib missing (python3-matplotlib, run with /usr/bin/python3)", file=sys.stderr)
        return
    styles = {"qvreg": "o-", "baseline": "s-", "floor": "^--", "noop": "x:", "wine": "d-."}
    kinds = [kind for kind in args.cases if kind not in gen_tools_ini.SAMPLE_CASES]
    figure, axes = plt.subplots(1, len(kinds), figsize=(5 * len(kinds), 4.5), sharey=True, squeeze=False)
    for ax, kind in zip(axes[0], kinds):
        for program, style in styles.items():
            points = sorted((n, row["wall_s"]) for (p, k, n), row in table.items() if p == program and k == kind)
            if points:
                ax.loglog(*zip(*points), style, label=program)
        ax.set_title(kind)
        ax.set_xlabel("entries per list")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("median wall time (s)")
    axes[0][0].legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def parse_args():
    build = REPO / "build-bench"
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qvreg", type=pathlib.Path, default=build / "app/qvreg")
    parser.add_argument("--baseline", type=pathlib.Path, default=None,
                        help="another build of qvreg (an earlier commit) to time beside it")
    parser.add_argument("--floor", type=pathlib.Path, default=build / "bench/bench_floor")
    parser.add_argument("--noop", type=pathlib.Path, default=build / "bench/bench_noop")
    parser.add_argument("--measure", type=pathlib.Path, default=build / "bench/bench_measure")
    parser.add_argument("--wine-exe", type=pathlib.Path, default=REPO / "build-win/app/qvreg.exe")
    parser.add_argument("--wine-prefix", type=pathlib.Path, default=build / "wine-prefix")
    parser.add_argument("--wine-max", type=int, default=10_000, help="largest list for Wine (it is quadratic)")
    parser.add_argument("--wine-max-writes", type=int, default=1_000, help="most writes for a Wine run")
    parser.add_argument("--sizes", default=",".join(map(str, gen_tools_ini.SIZES)))
    parser.add_argument("--cases", default=",".join(gen_tools_ini.SAMPLE_CASES + gen_tools_ini.CASES))
    parser.add_argument("--duplicates-max", type=int, default=10_000,
                        help="largest list for the duplicates case (N-1 whole-file writes)")
    parser.add_argument("--reps-scale", type=float, default=1.0)
    parser.add_argument("--skip", default="", help="programs to leave out, comma-separated")
    parser.add_argument("--scratch", type=pathlib.Path, default=None, help="folder for the runs (default: a temp folder)")
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "results")
    args = parser.parse_args()
    # The runs start in the scratch folder, so every program path must stand on its own.
    for name in ("qvreg", "baseline", "floor", "noop", "measure", "wine_exe", "wine_prefix"):
        if getattr(args, name) is not None:
            setattr(args, name, getattr(args, name).absolute())
    args.sizes = [int(s) for s in args.sizes.split(",")]
    args.cases = args.cases.split(",")
    args.skip = set(filter(None, args.skip.split(",")))
    return args


def main():
    args = parse_args()
    for needed in filter(None, (args.qvreg, args.baseline, args.floor, args.noop, args.measure)):
        if not needed.is_file():
            sys.exit(f"run.py: {needed} not found (build it first)")
    programs = programs_from(args)
    notes = []
    wine = None
    if "wine" not in args.skip:
        wine, why = prepare_wine(args)
        if wine is None:
            notes.append(f"Wine column skipped: {why}.")
        else:
            programs.append(wine)
            notes.append(f"Wine: `{shown(args.wine_exe)}`, lists up to {args.wine_max:,} entries; its persistent "
                         "server's CPU time is not in the Wine CPU figures.")
    args.out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="qvreg-bench-", dir=args.scratch) as scratch:
        folder = pathlib.Path(scratch) / "ide"
        folder.mkdir()
        machine = machine_description(folder)
        runner = Runner(args.measure, folder, pathlib.Path(scratch) / "stderr.txt")
        try:
            runner.warm_up(programs)
            samples = run_session(args, programs, runner)
        finally:
            stop_wine(wine)
    table = medians(samples)
    notes.append(duplicates_note(table, args))
    write_csv(args.out / "samples.csv", (vars(s) for s in samples))
    write_csv(args.out / "results.csv", table.values())
    goals = [goal_floor(table, args), goal_baseline(table, args), goal_nothing(table, samples), goal_linear(table),
             goal_wine(table), goal_memory(table)]
    machine["load average at end"] = " ".join(f"{x:.1f}" for x in os.getloadavg())
    write_markdown(args.out / "results.md", table, goals, samples, args, machine, notes)
    plot(args.out / "wall_time.png", table, args)
    print((args.out / "results.md").read_text())


if __name__ == "__main__":
    main()
