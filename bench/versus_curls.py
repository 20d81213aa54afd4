#!/usr/bin/env python3
"""The launcher against four parallel curls, on a quiet machine and under load.

Called by bench/run.sh, which builds the programs first:

    bash bench/run.sh --versus-curls [--rounds N] [--baseline-bin DIR]

Cases: 64 x 16 MiB and 5,000 x 4 KiB from the bench's own object server. Each is run quiet and
loaded: loaded, a CPU hog runs on every core beside the download (one busy process per core, at
the download's own priority), started before the tool and stopped after it. Tools: the launcher's
download_prefix (download-bench) and four curl processes with a quarter of the keys each; with
--baseline-bin, also the download-bench found there (the client before a change), so that a change
is measured against its own past in the same rounds. Every round runs every measurement once, in
an order of its own; the report gives medians with their spread, and the ratio of four curls to the
launcher both from the medians and as the median of the rounds' own ratios (each round's pair
shares that round's load). Before each step the file system is synced (outside the timing), so that
no step pays for the writes of the one before it.

Writes bench/results/versus-curls.md and versus-curls.json.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench_run  # noqa: E402  (the download benchmark's fixtures, servers and tools)

HOG_WARM_UP_SECONDS = 0.3
TOOLS = ["launcher", "curl4"]
TITLES = {"launcher": "launcher", "launcher_before": "launcher before", "curl4": "4 x curl"}


class Hogs:
    """A busy process on every core, stopped (by its own process ids) when the block ends."""

    def __enter__(self) -> "Hogs":
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)
                          for _ in range(os.cpu_count() or 1)]
        time.sleep(HOG_WARM_UP_SECONDS)
        return self

    def __exit__(self, *_) -> None:
        for process in self.processes:
            process.send_signal(signal.SIGTERM)
        for process in self.processes:
            process.wait()


def cases() -> list[bench_run.Case]:
    many = bench_run.Case("many", "64 x 16 MiB", [(f"many/file-{i:02d}.bin", 16 * bench_run.MIB) for i in range(64)],
                          ["many/"], "many/", 4)
    small = bench_run.small_case(5000, 1000, "5,000 x 4 KiB")
    small.launcher_prefixes = ["small/"]  # one install of 5,000 files: the listing is read whole
    return [many, small]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of the built bench programs")
    parser.add_argument("--baseline-bin", help="folder of another build's bench programs, measured beside")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    tools = TOOLS + (["launcher_before"] if args.baseline_bin else [])
    bench = bench_run.Bench(argparse.Namespace(quick=False, bin=args.bin))
    bench.work = bench_run.ROOT / "build" / "bench-data" / "versus-curls"
    bench.out = bench.work / "out"
    bench.cases = cases()
    baseline = None
    if args.baseline_bin:
        baseline = bench_run.Bench(argparse.Namespace(quick=False, bin=args.baseline_bin))
        baseline.work, baseline.out, baseline.samples = bench.work, bench.out, bench.samples

    tree = bench.work / "tree"
    bench_run.ensure_tree(tree, [obj for case in bench.cases for obj in case.objects])
    server = bench_run.Server("fast", [str(bench.bin / "bench-object-server"), "--root", str(tree), "--port", "0"],
                              bench.work / "fast-server.log")
    load: list[float] = []
    started = time.perf_counter()
    try:
        for round_number in range(args.rounds):
            steps = [(case, tool, loaded) for case in bench.cases for tool in tools for loaded in (False, True)]
            random.Random(round_number).shuffle(steps)
            load.append(os.getloadavg()[0])
            print(f"bench: round {round_number + 1} of {args.rounds} ({len(steps)} steps, load {load[-1]:.1f})", flush=True)
            for case, tool, loaded in steps:
                runner = baseline if tool == "launcher_before" else bench
                name = "launcher" if tool == "launcher_before" else tool
                key = f"{case.name}/{'loaded' if loaded else 'quiet'}/{tool}"
                before = len(bench.samples.get(f"fast/{case.name}/{name}", []))
                # The step before wrote up to a GiB: its writes reach the disk before this step's
                # clock starts, so that no step waits on the one before it.
                os.sync()
                if loaded:
                    with Hogs():
                        runner.run_tool(server, case, name)
                else:
                    runner.run_tool(server, case, name)
                # run_tool files its sample under the tool's own name: move it to this step's.
                bench.samples.setdefault(key, []).append(bench.samples[f"fast/{case.name}/{name}"].pop(before))
                if name == "launcher":
                    reports = bench.samples[f"fast/{case.name}/launcher/report"]
                    bench.samples.setdefault(key + "/report", []).append(reports.pop())
        load.append(os.getloadavg()[0])
    finally:
        server.stop()
    elapsed = time.perf_counter() - started

    text, raw = report(bench, tools, args, load, elapsed)
    results = bench_run.ROOT / "bench" / "results"
    results.mkdir(parents=True, exist_ok=True)
    (results / "versus-curls.md").write_text(text)
    (results / "versus-curls.json").write_text(json.dumps(raw, indent=1) + "\n")
    print(text)
    print(f"bench: written to {results / 'versus-curls.md'}")


def report(bench: bench_run.Bench, tools: list[str], args: argparse.Namespace, load: list[float],
           elapsed: float) -> tuple[str, dict]:
    s = bench.samples
    machine = bench_run.describe_machine(bench.work)
    lines = [
        "# The launcher against four curls, quiet and loaded",
        "",
        f"Made by `bash bench/run.sh --versus-curls --rounds {args.rounds}"
        f"{' --baseline-bin …' if args.baseline_bin else ''}` on {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC: "
        f"{args.rounds} interleaved rounds in {elapsed:.0f} s, the bench's own object server on 127.0.0.1.",
        "",
        f"- CPU: {machine['cpu']}, {machine['cores']} cores; disk {machine['disk']}; kernel {machine['kernel']}",
        f"- Load average (1 min) at the start of each round: {', '.join(f'{x:.1f}' for x in load)} "
        "(other work shares the machine; loaded steps add one busy process per core)",
        "",
        "Seconds, median (min–max) over the rounds, wall time of the whole command (process start included). "
        "Ratio: four curls' time over the launcher's (above 1: the launcher is faster), from the medians and "
        "as the median of the rounds' own ratios.",
        "",
    ]
    raw_ratios = {}
    for case in bench.cases:
        lines += [f"## {case.title}", "", "| tool | quiet | loaded |", "|---|---|---|"]
        for tool in tools:
            cells = [bench_run.spread(s[f"{case.name}/{mode}/{tool}"]) for mode in ("quiet", "loaded")]
            lines.append(f"| {TITLES[tool]} | " + " | ".join(cells) + " |")
        for tool in [t for t in tools if t != "curl4"]:
            cells = []
            for mode in ("quiet", "loaded"):
                curls, ours = s[f"{case.name}/{mode}/curl4"], s[f"{case.name}/{mode}/{tool}"]
                of_medians = statistics.median(curls) / statistics.median(ours)
                per_round = statistics.median(c / o for c, o in zip(curls, ours))
                raw_ratios[f"{case.name}/{mode}/{tool}"] = {"of_medians": of_medians, "per_round": per_round}
                cells.append(f"{of_medians:.2f}× / {per_round:.2f}×")
            lines.append(f"| ratio 4 x curl / {TITLES[tool]} | " + " | ".join(cells) + " |")
        lines += ["", "| launcher's own | quiet | loaded |", "|---|---|---|"]
        for tool in [t for t in tools if t != "curl4"]:
            cells = []
            for mode in ("quiet", "loaded"):
                reports = s[f"{case.name}/{mode}/{tool}/report"]
                m = lambda key: statistics.median(r[key] for r in reports)  # noqa: E731
                cells.append(f"{m('seconds'):.3f} s, {m('cpu_seconds'):.3f} CPU s, {m('events'):.0f} events")
            lines.append(f"| {TITLES[tool]} | " + " | ".join(cells) + " |")
        lines.append("")
    raw = {"machine": machine, "rounds": args.rounds, "load": load, "samples": s, "ratios": raw_ratios}
    return "\n".join(lines), raw


if __name__ == "__main__":
    main()
