#!/usr/bin/env python3
"""The download benchmark: one interleaved run of every tool against both object servers.

Called by bench/run.sh, which builds the programs first:

    bash bench/run.sh [--rounds N] [--quick]

Cases: one 1 GiB object, 64 x 16 MiB, 5,000 x 4 KiB. Tools: the launcher's download_prefix
(download-bench), one curl, four curls, rclone, aws-cli; on s3rver and on the bench's own object
server. Beside them: what the machine can do (receive to /dev/null, write into preallocated files,
copy memory), the integrity check of a 1 GiB multi-file install against sha256sum, and the
launcher on a 100 KiB/s link. Every round runs every measurement once, in an order of its own, so
that drift of the machine (other builds, writeback) hits all of them alike; the report gives
medians with their spread.

A full run writes bench/results/download.md and download.json; --quick makes tiny fixtures, runs
one round, checks that every tool got every byte and writes its report under build/ only.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

BUCKET = "vorlenix-applications-delivery"
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
ROOT = Path(__file__).resolve().parent.parent
SLOW_LINK_BYTES_PER_SECOND = 100 * KIB
SERVER_START_SECONDS = 60
RUN_LIMIT_SECONDS = 300


@dataclass
class Case:
    name: str
    title: str
    objects: list[tuple[str, int]]  # key, size
    launcher_prefixes: list[str]  # the launcher lists one page (1,000 keys) per prefix
    list_prefix: str  # what rclone and aws-cli copy
    connections: int  # of the receive limit: 1 for one object, else the launcher's four parts
    tools: list[str] = field(default_factory=list)

    @property
    def total_bytes(self) -> int:
        return sum(size for _, size in self.objects)


def small_case(count: int, per_prefix: int, title: str) -> Case:
    objects = [(f"small/p{i // per_prefix}/file-{i:04d}.bin", 4 * KIB) for i in range(count)]
    prefixes = [f"small/p{k}/" for k in range(math.ceil(count / per_prefix))]
    return Case("small", title, objects, prefixes, "small/", 4)


def cases_for(quick: bool) -> list[Case]:
    if quick:
        cases = [
            Case("big", "one object (quick: 8 MiB)", [("big/big.bin", 8 * MIB)], ["big/"], "big/", 1),
            Case("many", "8 x 1 MiB (quick)", [(f"many/file-{i:02d}.bin", MIB) for i in range(8)], ["many/"], "many/", 4),
            small_case(40, 20, "40 x 4 KiB (quick)"),
        ]
    else:
        cases = [
            Case("big", "1 GiB, one object", [("big/big.bin", GIB)], ["big/"], "big/", 1),
            Case("many", "64 x 16 MiB", [(f"many/file-{i:02d}.bin", 16 * MIB) for i in range(64)], ["many/"], "many/", 4),
            small_case(5000, 1000, "5,000 x 4 KiB"),
        ]
    for case in cases:
        case.tools = ["launcher", "curl1", "curl_null" if case.name == "big" else "curl4", "rclone", "aws"]
    return cases


def slow_objects(quick: bool) -> list[tuple[str, int]]:
    # A file below the client's old gathering size and one of a few of them.
    if quick:
        return [("slow/a.bin", 24 * KIB)]
    return [("slow/a-300k.bin", 300 * KIB), ("slow/b-1200k.bin", 1200 * KIB)]


TOOL_TITLES = {
    "launcher": "launcher (download_prefix)",
    "curl1": "1 x curl",
    "curl4": "4 x curl",
    "rclone": "rclone copy",
    "aws": "aws s3 cp",
    "curl_null": "curl -o /dev/null",
}


# ---------------------------------------------------------------- fixtures


def write_objects(folder: Path, objects: list[tuple[str, int]]) -> None:
    for key, size in objects:
        path = folder / BUCKET / key
        path.parent.mkdir(parents=True, exist_ok=True)
        generator = random.Random(key)
        with open(path, "wb") as out:
            for done in range(0, size, 16 * MIB):
                out.write(generator.randbytes(min(16 * MIB, size - done)))


def ensure_tree(folder: Path, objects: list[tuple[str, int]]) -> None:
    """The objects as plain files below folder/BUCKET, made once and reused while they match."""
    stamp = folder / "objects.json"
    wanted = json.dumps(objects)
    if stamp.exists() and stamp.read_text() == wanted:
        return
    shutil.rmtree(folder, ignore_errors=True)
    print(f"bench: writing fixtures into {folder}", flush=True)
    write_objects(folder, objects)
    stamp.write_text(wanted)


def ensure_s3rver_data(s3rver: "Server", data: Path, tree: Path, objects: list[tuple[str, int]]) -> None:
    """s3rver keeps what it was sent in its folder: the objects are uploaded once, then reused."""
    stamp = data.parent / "s3rver-objects.json"
    wanted = json.dumps(objects)
    if not (stamp.exists() and stamp.read_text() == wanted):
        print("bench: uploading fixtures to s3rver", flush=True)
        stamp.unlink(missing_ok=True)
        config = data.parent / "upload.curl"
        with open(config, "w") as out:
            for key, _ in objects:
                out.write(f'url = "{s3rver.endpoint}/{BUCKET}/{key}"\nupload-file = "{tree / BUCKET / key}"\n')
                out.write("output = /dev/null\n")
        run_checked(["curl", "-s", "-S", "-f", "--parallel", "--parallel-max", "4", "-K", str(config)])
        stamp.write_text(wanted)
    # The listing must show every object with its size, whatever the stamp says.
    listed = {}
    token = None
    while True:
        url = f"{s3rver.endpoint}/{BUCKET}?list-type=2"
        if token:
            url += "&continuation-token=" + token
        page = run_checked(["curl", "-s", "-S", "-f", url]).stdout
        for key, size in re.findall(r"<Key>([^<]*)</Key>.*?<Size>(\d+)</Size>", page):
            listed[key] = int(size)
        found = re.search(r"<NextContinuationToken>([^<]*)</NextContinuationToken>", page)
        if not found:
            break
        token = urllib.parse.quote(found.group(1), safe="")
    missing = [key for key, size in objects if listed.get(key) != size]
    if missing:
        stamp.unlink(missing_ok=True)
        sys.exit(f"bench: s3rver lacks {len(missing)} fixture objects (first: {missing[0]}); run again")


# ---------------------------------------------------------------- processes


def run_checked(argv: list[str], env: dict | None = None, stdin: bytes | None = None) -> subprocess.CompletedProcess:
    done = subprocess.run(argv, env=env, input=stdin, capture_output=True, timeout=RUN_LIMIT_SECONDS,
                          text=stdin is None)
    if done.returncode != 0:
        err = done.stderr if isinstance(done.stderr, str) else done.stderr.decode(errors="replace")
        sys.exit(f"bench: failed ({done.returncode}): {' '.join(argv[:6])}...\n{err[-2000:]}")
    return done


class Server:
    """A server process on a free loopback port, stopped (by its own process id) on exit."""

    def __init__(self, name: str, argv: list[str], log: Path):
        self.name = name
        log.parent.mkdir(parents=True, exist_ok=True)
        self.log = log
        with open(log, "w") as out:
            self.process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + SERVER_START_SECONDS
        while True:
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", log.read_text(errors="replace"))
            if found:
                self.endpoint = f"http://127.0.0.1:{found.group(1)}"
                self.port = int(found.group(1))
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                sys.exit(f"bench: {name} did not start:\n{log.read_text(errors='replace')[-2000:]}")
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---------------------------------------------------------------- measurements


class Bench:
    def __init__(self, args: argparse.Namespace):
        self.quick = args.quick
        self.bin = Path(args.bin).resolve()
        self.work = ROOT / "build" / "bench-data" / ("quick" if self.quick else "full")
        self.out = self.work / "out"
        self.cases = cases_for(self.quick)
        self.samples: dict[str, list] = {}
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
        self.env.update(AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
                        AWS_SHARED_CREDENTIALS_FILE="/dev/null", AWS_REGION="ap-northeast-1",
                        RCLONE_CONFIG="/dev/null")

    def add(self, name: str, value) -> None:
        self.samples.setdefault(name, []).append(value)

    def timed(self, argv: list[str], env: dict | None = None, stdin: bytes | None = None,
              shell: bool = False) -> tuple[float, str]:
        self.fresh_out()
        start = time.perf_counter()
        if shell:
            done = subprocess.run(argv, shell=True, env=env or self.env, capture_output=True, text=True,
                                  timeout=RUN_LIMIT_SECONDS)
            if done.returncode != 0:
                sys.exit(f"bench: failed: {argv}\n{done.stderr[-2000:]}")
            output = done.stdout
        else:
            output = run_checked(argv, env or self.env, stdin).stdout
        return time.perf_counter() - start, output if isinstance(output, str) else ""

    def fresh_out(self) -> None:
        shutil.rmtree(self.out, ignore_errors=True)
        self.out.mkdir(parents=True)

    def check_out(self, case: Case, tool: str, flat: bool) -> None:
        """Every tool must have written every object, whole: a run that lost bytes measures nothing."""
        files = [p for p in self.out.rglob("*") if p.is_file()]
        total = sum(p.stat().st_size for p in files)
        if len(files) != len(case.objects) or total != case.total_bytes:
            sys.exit(f"bench: {tool} on {case.name}: {len(files)} files, {total} bytes; "
                     f"expected {len(case.objects)} files, {case.total_bytes} bytes")
        if self.quick:  # tiny fixtures: compare every byte as well
            for key, _ in case.objects:
                name = key.rsplit("/", 1)[1] if flat else key[len(case.list_prefix):]
                if (self.out / name).read_bytes() != (self.tree / BUCKET / key).read_bytes():
                    sys.exit(f"bench: {tool} on {case.name}: {name} differs from the object")

    def curl_config(self, server: Server, keys: list[str]) -> str:
        return "".join(f'url = "{server.endpoint}/{BUCKET}/{key}"\noutput = "{self.out / key.rsplit("/", 1)[1]}"\n'
                       for key in keys)

    def run_tool(self, server: Server, case: Case, tool: str) -> None:
        env = dict(self.env, AWS_ENDPOINT_URL_S3=server.endpoint)
        keys = [key for key, _ in case.objects]
        flat = tool in ("launcher", "curl1", "curl4")
        sample_name = f"{server.name}/{case.name}/{tool}"
        if tool == "launcher":
            seconds, output = self.timed([str(self.bin / "download-bench"), str(self.out)] + case.launcher_prefixes, env)
            self.add(sample_name + "/report", json.loads(output))
        elif tool == "curl1":
            seconds, _ = self.timed(["curl", "-s", "-S", "-f", "-K", "-"], env, self.curl_config(server, keys).encode())
        elif tool == "curl4":
            # Four curl processes at once, each with a consecutive quarter of the keys.
            quarter = math.ceil(len(keys) / 4)
            configs = []
            for i in range(4):
                path = self.work / f"curl-{i}.cfg"
                path.write_text(self.curl_config(server, keys[i * quarter:(i + 1) * quarter]))
                configs.append(str(path))
            # `wait` alone does not report a failed job: each curl must succeed.
            command = "pids=''; " + " ".join(f"curl -s -S -f -K '{c}' & pids=\"$pids $!\";" for c in configs) + \
                      " for p in $pids; do wait $p || exit 1; done"
            seconds, _ = self.timed(command, env, shell=True)
        elif tool == "curl_null":
            seconds, _ = self.timed(["curl", "-s", "-S", "-f", "-o", "/dev/null", f"{server.endpoint}/{BUCKET}/{keys[0]}"])
            self.add(sample_name, seconds)
            return
        elif tool == "rclone":
            seconds, _ = self.timed(["rclone", "copy", "--transfers", "4", "--s3-provider", "Other", "--s3-endpoint",
                                     server.endpoint, "--s3-force-path-style", "--s3-env-auth=false",
                                     f":s3:{BUCKET}/{case.list_prefix}", str(self.out)], env)
        elif tool == "aws":
            seconds, _ = self.timed(["/usr/bin/aws", "s3", "cp", "--recursive", "--no-sign-request", "--only-show-errors",
                                     "--endpoint-url", server.endpoint, f"s3://{BUCKET}/{case.list_prefix}", str(self.out)], env)
        else:
            raise ValueError(tool)
        self.check_out(case, tool, flat)
        self.add(sample_name, seconds)

    def run_limits(self, fast: Server, s3rver: Server, case: Case) -> None:
        paths = self.work / f"paths-{case.name}.txt"
        paths.write_text("".join(f"/{BUCKET}/{key}\n" for key, _ in case.objects))
        for server in (fast, s3rver):
            _, output = self.timed([str(self.bin / "bench-limits"), "receive", str(server.port), str(case.connections),
                                    str(paths)])
            self.add(f"{server.name}/{case.name}/receive", json.loads(output)["seconds"])
        size = case.objects[0][1]
        _, output = self.timed([str(self.bin / "bench-limits"), "write", str(self.out), str(len(case.objects)),
                                str(size), str(case.connections)])
        self.add(f"machine/{case.name}/write", json.loads(output)["seconds"])

    def run_integrity(self) -> None:
        data = str(self.work / "install")
        for mode in ("all", "one"):
            _, output = self.timed([str(self.bin / "hash-bench"), "verify", data] + (["one-core"] if mode == "one" else []))
            report = json.loads(output)
            if not report["up_to_date"]:
                sys.exit("bench: the integrity check failed on an intact install")
            self.add(f"integrity/check-{mode}", report["seconds"])
        listed = b"".join(str(p).encode() + b"\0" for p in sorted(self.install_files))
        seconds, _ = self.timed(["xargs", "-0", "sha256sum"], stdin=listed)
        self.add("integrity/sha256sum", seconds)
        per_process = math.ceil(len(self.install_files) / os.cpu_count())
        seconds, _ = self.timed(["xargs", "-0", "-P", str(os.cpu_count()), "-n", str(per_process), "sha256sum"],
                                stdin=listed)
        self.add("integrity/sha256sum-parallel", seconds)

    def run_memcpy(self) -> None:
        _, output = self.timed([str(self.bin / "bench-limits"), "memcpy", str(GIB // MIB // (64 if self.quick else 1))])
        self.add("machine/memcpy", json.loads(output)["seconds"])

    def slow_link(self) -> None:
        """The launcher through a 100 KiB/s link: how long its bars stand still."""
        objects = slow_objects(self.quick)
        tree = self.work / "slow-tree"
        ensure_tree(tree, objects)
        server = Server("slow", [str(self.bin / "bench-object-server"), "--root", str(tree), "--port", "0",
                                 "--rate", str(SLOW_LINK_BYTES_PER_SECOND)], self.work / "slow-server.log")
        try:
            env = dict(self.env, AWS_ENDPOINT_URL_S3=server.endpoint)
            seconds, output = self.timed([str(self.bin / "download-bench"), str(self.out), "slow/"], env)
            self.samples["slow/report"] = json.loads(output)
            self.samples["slow/seconds"] = seconds
            self.samples["slow/objects"] = objects
        finally:
            server.stop()

    def run(self, rounds: int) -> None:
        self.tree = self.work / "tree"
        all_objects = [obj for case in self.cases for obj in case.objects]
        ensure_tree(self.tree, all_objects)
        many = next(c for c in self.cases if c.name == "many")
        # The integrity check's install: the 64 files of the multi-file case, linked, not copied.
        run_checked([str(self.bin / "hash-bench"), "prepare", str(self.work / "install"),
                     str(self.tree / BUCKET / many.list_prefix)])
        self.install_files = [p for p in (self.work / "install").rglob("*.bin")]

        s3rver_script = ROOT / "tests/support/node_modules/s3rver/bin/s3rver.js"
        if not s3rver_script.exists():
            sys.exit("bench: s3rver is not installed: run scripts/setup.sh")
        s3rver_data = self.work / "s3rver"
        s3rver_data.mkdir(parents=True, exist_ok=True)
        servers = []
        try:
            s3rver = Server("s3rver", ["node", "--openssl-legacy-provider", str(s3rver_script), "-d", str(s3rver_data),
                                       "-a", "127.0.0.1", "-p", "0", "--silent", "--configure-bucket", BUCKET],
                            self.work / "s3rver.log")
            servers.append(s3rver)
            fast = Server("fast", [str(self.bin / "bench-object-server"), "--root", str(self.tree), "--port", "0"],
                          self.work / "fast-server.log")
            servers.append(fast)
            ensure_s3rver_data(s3rver, s3rver_data, self.tree, all_objects)

            self.machine_before = describe_machine(self.work)
            self.load = []
            started = time.perf_counter()
            for round_number in range(rounds):
                steps = [("tool", server, case, tool) for server in (fast, s3rver) for case in self.cases
                         for tool in case.tools]
                steps += [("limits", None, case, None) for case in self.cases]
                steps += [("integrity", None, None, None), ("memcpy", None, None, None)]
                random.Random(round_number).shuffle(steps)
                self.load.append(os.getloadavg()[0])
                print(f"bench: round {round_number + 1} of {rounds} ({len(steps)} steps, load {self.load[-1]:.1f})",
                      flush=True)
                for kind, server, case, tool in steps:
                    if kind == "tool":
                        self.run_tool(server, case, tool)
                    elif kind == "limits":
                        self.run_limits(fast, s3rver, case)
                    elif kind == "integrity":
                        self.run_integrity()
                    else:
                        self.run_memcpy()
            self.load.append(os.getloadavg()[0])
            self.slow_link()
            self.elapsed = time.perf_counter() - started
        finally:
            for server in servers:
                server.stop()
            shutil.rmtree(self.out, ignore_errors=True)


# ---------------------------------------------------------------- machine and report


def read_first(path: str, pattern: str) -> str:
    try:
        found = re.search(pattern, Path(path).read_text(), re.M)
        return found.group(1).strip() if found else "?"
    except OSError:
        return "?"


def describe_machine(folder: Path) -> dict:
    df = subprocess.run(["df", "-T", "-h", str(folder)], capture_output=True, text=True).stdout.splitlines()
    fields = df[-1].split() if len(df) > 1 else ["?"] * 7
    return {
        "cpu": read_first("/proc/cpuinfo", r"^model name\s*:\s*(.*)$"),
        "cores": os.cpu_count(),
        "memory_gib": round(int(read_first("/proc/meminfo", r"^MemTotal:\s*(\d+)")) / (1 << 20), 1),
        "disk": f"{fields[0]} ({fields[1]}, {fields[2]}, {fields[4]} free)",
        "kernel": platform.release(),
        "load": os.getloadavg(),
        "tools": {
            "curl": subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout.split("\n")[0],
            "rclone": subprocess.run(["rclone", "version"], capture_output=True, text=True).stdout.split("\n")[0],
            "aws": subprocess.run(["/usr/bin/aws", "--version"], capture_output=True, text=True).stdout.strip(),
            "node (s3rver 3.7)": subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip(),
        },
    }


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def rate(seconds: float, case: Case) -> str:
    if case.name == "small":
        return f"{len(case.objects) / seconds:,.0f} files/s"
    return f"{case.total_bytes / seconds / GIB:.2f} GiB/s"


def report(bench: Bench, rounds: int) -> tuple[str, dict]:
    s = bench.samples
    med = lambda name: statistics.median(s[name])  # noqa: E731
    machine = bench.machine_before
    lines = [
        "# Download benchmark",
        "",
        f"Made by `bash bench/run.sh{' --quick' if bench.quick else ''}"
        f"{f' --rounds {rounds}' if rounds != default_rounds(bench.quick) else ''}` on "
        f"{datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC: {rounds} interleaved rounds in {bench.elapsed:.0f} s.",
        "",
        f"- CPU: {machine['cpu']}, {machine['cores']} cores; memory {machine['memory_gib']} GiB",
        f"- Disk / file system of the downloads: {machine['disk']}; kernel {machine['kernel']}",
        f"- Load average (1 min) at the start of each round: {', '.join(f'{x:.1f}' for x in bench.load)} "
        "(other builds share the machine)",
        f"- Tools: {'; '.join(f'{k}: {v}' for k, v in machine['tools'].items())}",
        "",
        "Seconds, median (min–max) over the rounds, wall time of the whole command (process start included), "
        "files written into a fresh folder (page cache; deleted before they are flushed).",
        "",
    ]
    for case in bench.cases:
        lines += [f"## {case.title}", "", "| tool | fast server | | s3rver | |", "|---|---|---|---|---|"]
        for tool in case.tools:
            cells = []
            for server in ("fast", "s3rver"):
                values = s[f"{server}/{case.name}/{tool}"]
                cells += [spread(values), rate(statistics.median(values), case)]
            lines.append(f"| {TOOL_TITLES[tool]} | " + " | ".join(cells) + " |")
        for server in ("fast", "s3rver"):
            values = s[f"{server}/{case.name}/receive"]
            lines.append(f"| limit: receive to /dev/null on {case.connections} connection(s), {server} | "
                         + (f"{spread(values)} | {rate(statistics.median(values), case)} | | |" if server == "fast"
                            else f" | | {spread(values)} | {rate(statistics.median(values), case)} |"))
        values = s[f"machine/{case.name}/write"]
        lines.append(f"| limit: write into preallocated files ({case.connections} thread(s)) | {spread(values)} | "
                     f"{rate(statistics.median(values), case)} | | |")
        lines += ["", "Launcher (medians over the rounds): its own seconds (without the process start) and CPU seconds "
                  "(all threads), progress events and their rate, RSS at its peak over idle, and how long a bar stood "
                  "still (the gaps before a file's events; its first gap runs from the previous event of its part).", "",
                  "| server | seconds | CPU seconds | events | events/s | peak RSS over idle | gap max | gap median |",
                  "|---|---|---|---|---|---|---|---|"]
        for server in ("fast", "s3rver"):
            reports = s[f"{server}/{case.name}/launcher/report"]
            m = lambda key: statistics.median(r[key] for r in reports)  # noqa: E731
            over_idle = statistics.median(r["peak_rss_kib"] - r["idle_rss_kib"] for r in reports) / 1024
            lines.append(f"| {server} | {m('seconds'):.3f} | {m('cpu_seconds'):.3f} | {m('events'):.0f} | "
                         f"{m('events_per_second'):,.0f} | {over_idle:.1f} MiB | "
                         f"{m('gap_max_ms'):.0f} ms | {m('gap_median_ms'):.1f} ms |")
        lines.append("")

    memcpy = med("machine/memcpy")
    memcpy_bytes = GIB // (64 if bench.quick else 1)
    lines += [
        "## The fast server is not the bottleneck",
        "",
        f"- Memory copy: {memcpy_bytes / memcpy / GIB:.1f} GiB/s ({spread(s['machine/memcpy'])} s for "
        f"{memcpy_bytes // MIB} MiB).",
    ]
    big = bench.cases[0]
    for server in ("fast", "s3rver"):
        lines.append(f"- {server}: one connection receives {rate(med(f'{server}/big/receive'), big)} "
                     f"(curl -o /dev/null: {rate(med(f'{server}/big/curl_null'), big)}); four connections "
                     f"{rate(med(f'{server}/many/receive'), bench.cases[1])} on the 64 files and "
                     f"{rate(med(f'{server}/small/receive'), bench.cases[2])} on the small ones.")
    lines.append("")

    install_bytes = sum(p.stat().st_size for p in bench.install_files)
    lines += [
        f"## Integrity check of a {len(bench.install_files)}-file install of {install_bytes / GIB:.2f} GiB",
        "",
        "| | seconds | GiB/s |",
        "|---|---|---|",
    ]
    for name, title in (("check-all", "verify_installed_files"), ("check-one", "verify_installed_files, pinned to one core"),
                        ("sha256sum", "sha256sum, one process"),
                        ("sha256sum-parallel", f"sha256sum, {os.cpu_count()} processes")):
        values = s[f"integrity/{name}"]
        lines.append(f"| {title} | {spread(values)} | {install_bytes / statistics.median(values) / GIB:.2f} |")
    lines.append("")

    slow = s["slow/report"]
    lines += [
        f"## Slow link: the launcher through {SLOW_LINK_BYTES_PER_SECOND // KIB} KiB/s",
        "",
        f"Objects: {', '.join(f'{k} ({v // KIB} KiB)' for k, v in s['slow/objects'])}, one shared link; "
        f"{s['slow/seconds']:.1f} s. Events per file: "
        f"{', '.join(f'{k}: {v}' for k, v in slow.get('events_by_file', {}).items())}. Gaps before a file's events "
        f"(the first from the start of the download): longest {slow['gap_max_ms']:.0f} ms, "
        f"median {slow['gap_median_ms']:.0f} ms.",
        "",
    ]

    targets = targets_of(bench)
    lines += ["## Against the targets", ""]
    if bench.quick:
        lines += ["(Quick run: tiny fixtures; these figures only show that every measurement works.)", ""]
    lines += ["| target | measured | met |", "|---|---|---|"]
    for title, value, met in targets:
        lines.append(f"| {title} | {value} | {'yes' if met else '**no**'} |")
    lines.append("")
    raw = {"machine": machine, "rounds": rounds, "load": bench.load, "samples": bench.samples,
           "targets": [{"target": t, "measured": v, "met": m} for t, v, m in targets]}
    return "\n".join(lines), raw


def targets_of(bench: Bench) -> list[tuple[str, str, bool]]:
    s = bench.samples
    med = lambda name: statistics.median(s[name])  # noqa: E731
    limit_big = max(med("fast/big/receive"), med("machine/big/write"))
    over_idle = max(statistics.median(r["peak_rss_kib"] - r["idle_rss_kib"] for r in s[f"{server}/{case}/launcher/report"])
                    for server in ("fast", "s3rver") for case in ("big", "many")) / 1024
    check_ratio = med("integrity/check-one") / med("integrity/check-all")
    slow_gap = s["slow/report"]["gap_max_ms"]
    ratios = [
        ("s3rver, 1 GiB: launcher ≥ 1.0× one curl", med("s3rver/big/curl1") / med("s3rver/big/launcher"), 1.0),
        ("s3rver, 64 × 16 MiB: launcher ≥ 1.5× rclone", med("s3rver/many/rclone") / med("s3rver/many/launcher"), 1.5),
        ("fast, 64 × 16 MiB: launcher ≥ 2× four curls", med("fast/many/curl4") / med("fast/many/launcher"), 2.0),
        ("fast, 5,000 small: launcher ≥ 1.2× rclone", med("fast/small/rclone") / med("fast/small/launcher"), 1.2),
    ]
    targets = [(title, f"{value:.2f}×", value >= goal) for title, value, goal in ratios]
    # The limits are timed inside their program, so the launcher's own figure (without its process
    # start) is set against them.
    launcher_big = statistics.median(r["seconds"] for r in s["fast/big/launcher/report"])
    within = launcher_big / limit_big
    targets.insert(2, ("fast, 1 GiB: launcher within 1.5× of the machine's limit (slower of receive and write)",
                       f"{within:.2f}× ({launcher_big:.3f} s vs {limit_big:.3f} s)", within <= 1.5))
    fastest = max(statistics.median(r["events_per_second"] for r in s[f"fast/{case}/launcher/report"])
                  for case in ("big", "many"))
    targets += [
        ("fast download of large files: about 1,000 events a second at most", f"{fastest:,.0f} events/s",
         fastest <= 1100),
        ("100 KiB/s link: an event at least every 250 ms", f"longest gap {slow_gap:.0f} ms", slow_gap <= 250),
        ("peak RSS ≤ 64 MiB over idle during a 1 GiB download", f"{over_idle:.1f} MiB (worst case and server)", over_idle <= 64),
        ("integrity check ≥ 2× its single-thread figure", f"{check_ratio:.2f}×", check_ratio >= 2.0),
    ]
    return targets


def default_rounds(quick: bool) -> int:
    return 1 if quick else 3


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of the built bench programs")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rounds = args.rounds or default_rounds(args.quick)
    for tool in ("curl", "rclone", "/usr/bin/aws", "node", "sha256sum", "xargs"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing: run scripts/setup.sh")

    bench = Bench(args)
    bench.run(rounds)
    text, raw = report(bench, rounds)
    results = bench.work if bench.quick else ROOT / "bench" / "results"
    results.mkdir(parents=True, exist_ok=True)
    (results / "download.md").write_text(text)
    (results / "download.json").write_text(json.dumps(raw, indent=1) + "\n")
    if not bench.quick:
        print(text)
    print(f"bench: {'quick round passed, ' if bench.quick else ''}written to {results / 'download.md'}")


if __name__ == "__main__":
    main()
