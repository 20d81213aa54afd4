#!/usr/bin/env python3
"""What an install's durability costs, and what reserving blocks ahead of the bytes gains.

    python3 bench/durable.py --bin build/debug/bench [--rounds N] [--dir DIR]

Runs durable-bench for every case (1 GiB one object, 64 x 16 MiB, 5,000 x 4 KiB) and variant in
interleaved rounds, each round in an order of its own, on the disk that holds DIR (by default
build/bench-data, the disk of the downloads in bench/results/download.md); writes
bench/results/durable.md and durable.json: medians (min-max) of the write and the sync seconds.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import random
import statistics
import subprocess
from datetime import datetime, timezone
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CASES = [("big", "1 GiB, one object"), ("many", "64 x 16 MiB"), ("small", "5,000 x 4 KiB")]
# (writing, sync): plain writes, each file reserved first as the launcher once did, and writeback
# started early as it goes (as the launcher does now); then nothing, syncfs, or fsync of each file
# and folder on 4 and on 64 threads.
VARIANTS = [
    ("none", "none"),
    ("keep-size", "none"),
    ("none", "syncfs"),
    ("keep-size", "syncfs"),
    ("none", "fsync:4"),
    ("none", "fsync:64"),
    ("early", "none"),
    ("early", "syncfs"),
    ("early", "fsync:64"),
]
# The same syncs while another program keeps writing on the disk (never syncing): syncfs waits for
# its pages too, an fsync of each file only for ours.
BUSY_VARIANTS = [
    ("none", "syncfs"),
    ("none", "fsync:64"),
    ("early", "syncfs"),
    ("early", "fsync:64"),
]


def load_average() -> float:
    return os.getloadavg()[0]


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=str(ROOT / "build" / "bench-data"))
    args = parser.parse_args()
    program = Path(args.bin) / "durable-bench"
    work = Path(args.dir)
    work.mkdir(parents=True, exist_ok=True)
    samples: dict[str, list[dict]] = {}
    loads = []
    started = datetime.now(timezone.utc)
    for round_number in range(args.rounds):
        loads.append(load_average())
        runs = [(case, variant, "") for case, _ in CASES for variant in VARIANTS]
        runs += [(case, variant, "busy") for case, _ in CASES for variant in BUSY_VARIANTS]
        random.Random(round_number).shuffle(runs)
        for case, (reserve, sync), busy in runs:
            target = work / f"durable-{os.getpid()}"
            argv = [str(program), str(target), case, reserve, sync] + ([busy] if busy else [])
            out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=600).stdout
            sample = json.loads(out)
            sample["load"] = load_average()
            samples.setdefault(f"{case} {reserve} {sync} {busy}".strip(), []).append(sample)
            print(case, reserve, sync, busy, out.strip(), flush=True)

    (ROOT / "bench/results/durable.json").write_text(json.dumps(samples, indent=1) + "\n")
    disk = subprocess.run(["df", "-hT", str(work)], capture_output=True, text=True).stdout.splitlines()[-1].split()
    lines = [
        "# Durable installs: what the sync costs, what reserving blocks gains",
        "",
        f"Made by `python3 bench/durable.py` on {started:%Y-%m-%d %H:%M} UTC: {args.rounds} interleaved rounds.",
        "",
        f"- CPU: {os.cpu_count()} cores; kernel {platform.release()}",
        f"- Disk / file system: {disk[0]} ({disk[1]}, {disk[2]}, {disk[4]} free)",
        f"- Load average (1 min) at the start of each round: {', '.join(f'{l:.1f}' for l in loads)}"
        " (other helpers' builds and tests share the machine and the disk)",
        "",
        "The files of each case are written as the download's four parts write them (128 KiB writes), then",
        "synced; seconds, median (min–max). Writing `none`: plain writes; `keep-size`: each file of 1 MiB or",
        "more reserved whole first (`FALLOC_FL_KEEP_SIZE`), as the launcher did; `early`: writeback started",
        "(`sync_file_range`, not waited for) on every 8 MiB written and at the end of each file of 1 MiB or",
        "more. Sync `fsync:N`:",
        "each file, then each folder, on N threads.",
        "",
    ]
    tables = [("", VARIANTS, ""), (" busy", BUSY_VARIANTS, ", while another program writes 256 MiB files beside it")]
    for case, title in CASES:
        for busy, variants, note in tables:
            lines += [f"## {title}{note}", "", "| writing | sync | write s | sync s | write + sync s |",
                      "|---|---|---|---|---|"]
            for reserve, sync in variants:
                runs = samples[f"{case} {reserve} {sync}{busy}"]
                write = [r["write_seconds"] for r in runs]
                synced = [r["sync_seconds"] for r in runs]
                both = [r["write_seconds"] + r["sync_seconds"] for r in runs]
                lines.append(f"| {reserve} | {sync} | {spread(write)} | {spread(synced)} | {spread(both)} |")
            lines.append("")
    (ROOT / "bench/results/durable.md").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
