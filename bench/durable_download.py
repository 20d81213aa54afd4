#!/usr/bin/env python3
"""An install's download and its sync together: download_prefix from the fast object server, then
a sync of every file and folder written (as the install does before "meta.json"), for two builds of download-bench (before and after a
change to how downloads write), in interleaved rounds.

    python3 bench/durable_download.py --bench LABEL=DIR [--bench LABEL=DIR ...] [--rounds N]

DIR holds download-bench and bench-object-server. Fixtures as bench/run.py makes them (1 GiB one
object, 64 x 16 MiB, 5,000 x 4 KiB), kept in build/bench-data/durable-tree. Writes
bench/results/durable-download.md and .json: seconds of the download (the program's own), of the
sync, and of both, median (min-max).
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import random
import shutil
import statistics
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone
from pathlib import Path

import run  # bench/run.py: cases, fixtures, the server wrapper

ROOT = Path(__file__).resolve().parent.parent
LIBC = ctypes.CDLL(None, use_errno=True)


def syncfs(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if LIBC.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
    finally:
        os.close(fd)


def fsync_path(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_install(folder: Path) -> float:
    """As the install does before "meta.json": each file, then each folder, on 64 threads."""
    files, folders = [], [folder]
    for parent, dirs, names in os.walk(folder):
        files += [Path(parent) / name for name in names]
        folders += [Path(parent) / name for name in dirs]
    start = time.monotonic()
    with ThreadPoolExecutor(64) as pool:
        list(pool.map(fsync_path, files))
        list(pool.map(fsync_path, folders))
    return time.monotonic() - start


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def write_tree(tree: Path, cases: list[run.Case]) -> None:
    stamp = tree / ".made"
    if stamp.exists():
        return
    for case in cases:
        for key, size in case.objects:
            path = tree / run.BUCKET / key
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as out:
                block = os.urandom(min(size, 1 << 20))
                left = size
                while left > 0:
                    out.write(block[:min(left, len(block))])
                    left -= min(left, len(block))
    stamp.write_text("made\n")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", action="append", required=True, help="LABEL=DIR of the built programs")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = dict(item.split("=", 1) for item in args.bench)
    cases = run.cases_for(False)
    work = ROOT / "build" / "bench-data"
    tree = work / "durable-tree"
    write_tree(tree, cases)
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null",
               AWS_REGION="ap-northeast-1")
    first = next(iter(builds.values()))
    server = run.Server("fast", [str(Path(first) / "bench-object-server"), "--root", str(tree), "--port", "0"],
                        work / "durable-server.log")
    env["AWS_ENDPOINT_URL_S3"] = server.endpoint
    samples: dict[str, list[dict]] = {}
    loads = []
    started = datetime.now(timezone.utc)
    try:
        for round_number in range(args.rounds):
            loads.append(os.getloadavg()[0])
            runs = [(label, case) for label in builds for case in cases]
            random.Random(round_number).shuffle(runs)
            for label, case in runs:
                out = work / f"durable-out-{os.getpid()}"
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir(parents=True)
                syncfs(out)
                done = subprocess.run([str(Path(builds[label]) / "download-bench"), str(out)] + case.launcher_prefixes,
                                      env=env, capture_output=True, text=True, timeout=600, check=True)
                download = json.loads(done.stdout)["seconds"]
                synced = sync_install(out)
                shutil.rmtree(out)
                syncfs(work)
                sample = {"download": download, "sync": synced, "load": os.getloadavg()[0]}
                samples.setdefault(f"{label} {case.name}", []).append(sample)
                print(label, case.name, sample, flush=True)
    finally:
        server.stop()

    (ROOT / "bench/results/durable-download.json").write_text(json.dumps(samples, indent=1) + "\n")
    lines = [
        "# Durable installs: download and sync together",
        "",
        f"Made by `python3 bench/durable_download.py` on {started:%Y-%m-%d %H:%M} UTC: {args.rounds} interleaved rounds,",
        "the launcher's `download_prefix` (download-bench) from the fast object server into a fresh folder on",
        "the disk of build/, then an fsync of every file and folder on 64 threads, as the install does",
        "before \"meta.json\".",
        f"Load average (1 min) at the start of each round: {', '.join(f'{l:.1f}' for l in loads)}"
        " (other helpers' builds and tests share the machine and the disk).",
        "",
        "Builds: " + "; ".join(f"`{label}`: {path}" for label, path in builds.items()),
        "",
    ]
    for case in cases:
        lines += [f"## {case.title}", "", "| build | download s | sync s | download + sync s |", "|---|---|---|---|"]
        for label in builds:
            runs = samples[f"{label} {case.name}"]
            lines.append(f"| {label} | {spread([r['download'] for r in runs])} | {spread([r['sync'] for r in runs])} | "
                         f"{spread([r['download'] + r['sync'] for r in runs])} |")
        lines.append("")
    (ROOT / "bench/results/durable-download.md").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
