// Start-up and memory benchmark of the launcher against the demo bucket, under Xvfb.
//
//   node bench/startup/run.mjs --bare PATH [--runs 7] [--out bench/startup/results.md]
//
// Start-up: the time from spawning a process to the moment the demo bucket receives the request
// for the catalogue card's icon. The front end asks for the icon as soon as it has rendered the
// answer of get_available_applications, so this is the time to the first catalogue answer plus one
// render, measured from outside, in the same way for both programs:
//   - the demo launcher (build/demo), which answers the catalogue from the demo bucket;
//   - a bare WebKitGTK window (bare_window.c) loading the same front end from memory, whose bridge
//     answers the catalogue at once with the same record.
// The two alternate, one warm-up run each first. Memory: the launcher's resident set at idle
// (every start-up run, 3 s after the icon request) and after an install (a demo-automation build
// driven through WebKitWebDriver: card, install, done).
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { startDemoPeers } from '../../scripts/demo/peers.mjs';
import { metaKey } from '../../scripts/demo/seed.mjs';
import { REPO_ROOT } from '../../scripts/demo/settings.mjs';
import { startLauncher, waitFor } from '../../tests/e2e/harness.mjs';
import { By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';

const { values } = parseArgs({
  options: {
    bare: { type: 'string' },
    runs: { type: 'string', default: '7' },
    out: { type: 'string', default: path.join(REPO_ROOT, 'bench', 'startup', 'results.md') },
  },
});
const RUNS = Number(values.runs);
if (!values.bare || !(RUNS >= 5)) {
  console.error('usage: node bench/startup/run.mjs --bare PATH [--runs N (>= 5)] [--out FILE]');
  process.exit(2);
}

const LAUNCHER = path.join(REPO_ROOT, 'build', 'demo', 'src', 'vorlenix-launcher');
const AUTOMATION_LAUNCHER = path.join(REPO_ROOT, 'build', 'demo-automation', 'src', 'vorlenix-launcher');
const DIST = path.join(REPO_ROOT, 'build', 'demo', 'generated', 'ui-dist');
const WORK = path.join(REPO_ROOT, 'build', 'bench-startup');
const MARKER_TIMEOUT_MS = 60_000;
const IDLE_MS = 3_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
const mib = (kib) => (kib / 1024).toFixed(1);

// Requests that reach the demo bucket, with the time they arrived.
const requests = [];
const nextRequest = (suffix, after) =>
  waitFor(() => requests.find((r) => r.at > after && r.path.endsWith(suffix)), {
    what: `a request for ${suffix}`,
    timeoutMs: MARKER_TIMEOUT_MS,
    intervalMs: 2,
  });

function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20_000);
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (text) => {
      clearTimeout(timer);
      resolve({ child, display: `:${text.trim()}` });
    });
    child.once('exit', () => reject(new Error('Xvfb ended at start')));
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
  await gone;
  clearTimeout(timer);
}

async function parentOf(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

// The process and all its descendants (the web view's helper processes).
async function processTree(root) {
  const parents = new Map();
  for (const entry of await readdir('/proc')) {
    if (/^\d+$/.test(entry)) {
      const parent = await parentOf(entry).catch(() => undefined);
      if (parent !== undefined) parents.set(Number(entry), parent);
    }
  }
  const tree = [root];
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (tree.includes(parent) && !tree.includes(pid)) {
        tree.push(pid);
        grew = true;
      }
    }
  }
  return tree;
}

async function kib(file, field) {
  const text = await readFile(file, 'utf8').catch(() => '');
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text);
  return match ? Number(match[1]) : 0;
}

// Resident set of the process itself, and the proportional set of its whole tree (PSS counts
// shared pages once across the tree).
async function memory(pid) {
  const tree = await processTree(pid);
  let treePss = 0;
  const members = [];
  for (const member of tree) {
    const pss = await kib(`/proc/${member}/smaps_rollup`, 'Pss');
    const name = (await readFile(`/proc/${member}/comm`, 'utf8').catch(() => '?')).trim();
    members.push({ name, pss });
    treePss += pss;
  }
  return { rss: await kib(`/proc/${pid}/status`, 'VmRSS'), treePss, processes: tree.length, members };
}

async function freshHome() {
  await mkdir(WORK, { recursive: true });
  const home = await mkdtemp(path.join(WORK, 'run-'));
  for (const sub of ['home', 'data', 'cache', 'config', 'runtime']) await mkdir(path.join(home, sub), { mode: 0o700 });
  return home;
}

async function startOnce(kind, base, catalogueFile) {
  const home = await freshHome();
  const env = {
    ...base,
    HOME: path.join(home, 'home'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  const [program, args] = kind === 'launcher' ? [LAUNCHER, []] : [values.bare, [DIST, catalogueFile]];
  const started = performance.now();
  const child = spawn(program, args, { env, stdio: 'ignore' });
  try {
    const meta = kind === 'launcher' ? nextRequest('/meta.json', started) : Promise.resolve(undefined);
    const icon = await nextRequest('/icon.png', started);
    const metaAt = (await meta)?.at;
    await sleep(IDLE_MS);
    const idle = await memory(child.pid);
    return { ms: icon.at - started, metaMs: metaAt && metaAt - started, idle };
  } finally {
    await stopChild(child);
    await rm(home, { recursive: true, force: true });
  }
}

// A demo-automation launcher driven through WebKitWebDriver: idle, then install, then idle again.
async function afterInstall(peers) {
  const scratch = await freshHome();
  const launcher = await startLauncher({
    binary: AUTOMATION_LAUNCHER,
    scratch,
    sessionBus: false,
    env: { ...peers.env, GTK_A11Y: 'none', NO_AT_BRIDGE: '1' },
  });
  try {
    const visible = (xpath) =>
      waitFor(
        async () => {
          for (const element of await launcher.driver.findElements(By.xpath(xpath))) {
            if (await element.isDisplayed()) return element;
          }
          return undefined;
        },
        { what: xpath, timeoutMs: 120_000 },
      );
    const click = (xpath) =>
      waitFor(
        async () => {
          await launcher.click(await visible(xpath));
          return true;
        },
        { what: `clicking ${xpath}`, timeoutMs: 10_000, intervalMs: 200 },
      );
    await visible("//button[normalize-space(.)='開く']");
    await sleep(IDLE_MS);
    let pid;
    for (const entry of await readdir('/proc')) {
      if (/^\d+$/.test(entry) && (await readlink(`/proc/${entry}/exe`).catch(() => '')) === AUTOMATION_LAUNCHER) pid = Number(entry);
    }
    const before = await memory(pid);
    await click("//button[normalize-space(.)='開く']");
    await click("//section[@role='dialog']//button[normalize-space(.)='インストール']");
    const installStarted = performance.now();
    await visible("//section[@role='dialog']//button[normalize-space(.)='起動']");
    const installMs = performance.now() - installStarted;
    await sleep(IDLE_MS);
    const after = await memory(pid);
    return { before, after, installMs };
  } finally {
    await launcher.stop();
  }
}

const breakdown = (sample) =>
  sample.members
    .filter((member) => member.pss > 1024)
    .map((member) => `${member.name} ${mib(member.pss)}`)
    .join(', ');

function table(rows) {
  return rows.map((row) => `| ${row.join(' | ')} |`).join('\n');
}

async function main() {
  await rm(WORK, { recursive: true, force: true });
  const peers = await startDemoPeers({
    dataDir: WORK,
    keyring: true,
    mibPerSecond: 0,
    onBucketRequest: (method, requestPath) => requests.push({ at: performance.now(), method, path: requestPath }),
    serviceLog: () => {},
  });
  const xvfb = await startXvfb();
  try {
    const { settings } = peers;
    const metaText = await (await fetch(`${settings.bucketEndpoint}/${settings.bucket}/${metaKey(settings)}`)).text();
    const meta = JSON.parse(metaText);
    const catalogueFile = path.join(WORK, 'catalogue.json');
    await writeFile(catalogueFile, JSON.stringify([meta]));
    const latest = meta.versions.find((version) => version.version === meta.latest_version);
    const installed = [...latest.files, ...latest.assets];

    const base = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      DISPLAY: xvfb.display,
      GTK_A11Y: 'none',
      NO_AT_BRIDGE: '1',
      ...peers.env,
    };
    const results = { launcher: [], bare: [] };
    for (let run = 0; run <= RUNS; run++) {
      const order = run % 2 ? ['bare', 'launcher'] : ['launcher', 'bare'];
      for (const kind of order) {
        const result = await startOnce(kind, base, catalogueFile);
        console.log(`run ${run}${run === 0 ? ' (warm-up)' : ''} ${kind}: ${result.ms.toFixed(0)} ms, RSS ${mib(result.idle.rss)} MiB`);
        if (run > 0) results[kind].push(result);
      }
    }
    const install = await afterInstall(peers);
    console.log(`after install: RSS ${mib(install.after.rss)} MiB (before ${mib(install.before.rss)} MiB)`);
    const sizeMiB = installed.reduce((sum, file) => sum + file.size, 0) / 1024 / 1024;
    await writeFile(values.out, await report(results, { ...install, sizeMiB, fileCount: installed.length }));
    console.log(`written: ${path.relative(REPO_ROOT, values.out)}`);
  } finally {
    await stopChild(xvfb.child);
    await peers.stop();
    await rm(WORK, { recursive: true, force: true });
  }
}

async function report(results, install) {
  const launcherMs = results.launcher.map((r) => r.ms);
  const bareMs = results.bare.map((r) => r.ms);
  const ratio = median(launcherMs) / median(bareMs);
  const cpu = /model name\s*:\s*(.*)/.exec(await readFile('/proc/cpuinfo', 'utf8'))?.[1] ?? 'unknown';
  const rows = results.launcher.map((r, i) => [
    i + 1,
    r.ms.toFixed(0),
    r.metaMs === undefined ? '' : r.metaMs.toFixed(0),
    results.bare[i].ms.toFixed(0),
    (r.ms / results.bare[i].ms).toFixed(2),
  ]);
  const idle = (kind, field) => mib(median(results[kind].map((r) => r.idle[field])));
  return `# Start-up benchmark

Made by \`bash bench/startup/run.sh\` on ${new Date().toISOString().slice(0, 10)}: ${cpu}, ${os.cpus().length} threads,
Linux ${os.release()}, Xvfb, demo build (Release) against the demo bucket (s3rver on 127.0.0.1).

**Start-up**: time from spawning the process to the demo bucket receiving the request for the
catalogue card's icon, which the front end makes once it has rendered the answer of
\`get_available_applications\`. Baseline: a bare WebKitGTK 6.0 window (\`bench/startup/bare_window.c\`)
loading the same front end from memory, its bridge answering the catalogue at once with the same record.
${RUNS} runs each, alternating, after one warm-up run each.

| run | launcher (ms) | launcher: its meta.json request (ms) | bare window (ms) | ratio |
|---|---|---|---|---|
${table(rows)}

| | launcher | bare window |
|---|---|---|
| median (ms) | ${median(launcherMs).toFixed(0)} | ${median(bareMs).toFixed(0)} |
| mean (ms) | ${mean(launcherMs).toFixed(0)} | ${mean(bareMs).toFixed(0)} |
| min / max (ms) | ${Math.min(...launcherMs).toFixed(0)} / ${Math.max(...launcherMs).toFixed(0)} | ${Math.min(...bareMs).toFixed(0)} / ${Math.max(...bareMs).toFixed(0)} |

**Ratio of the medians: ${ratio.toFixed(2)}×** (goal ≤ 1.2×). Single runs vary with the machine's load, hence
alternating runs and medians.

**Memory** (KiB from /proc, shown in MiB; "tree PSS" adds the proportional set sizes of the process and
its web view helper processes, so shared pages count once).

| | process RSS | tree PSS | processes |
|---|---|---|---|
| launcher at idle (median of the start-up runs) | ${idle('launcher', 'rss')} | ${idle('launcher', 'treePss')} | ${results.launcher[0].idle.processes} |
| bare window at idle (median of the start-up runs) | ${idle('bare', 'rss')} | ${idle('bare', 'treePss')} | ${results.bare[0].idle.processes} |
| launcher, automation build, at idle | ${mib(install.before.rss)} | ${mib(install.before.treePss)} | ${install.before.processes} |
| same launcher after installing the demo application | ${mib(install.after.rss)} | ${mib(install.after.treePss)} | ${install.after.processes} |

PSS by process (MiB) before the install: ${breakdown(install.before)}; after it: ${breakdown(install.after)}.

The install (${(install.installMs / 1000).toFixed(1)} s, ${install.sizeMiB.toFixed(0)} MiB in ${install.fileCount} files, no rate limit) ran in the
demo-automation build, since only that build can be driven by WebKitWebDriver; idle was measured
${IDLE_MS / 1000} s after the catalogue showed and ${IDLE_MS / 1000} s after the install finished.
`;
}

main().catch((error) => {
  console.error(`bench: ${error.stack ?? error.message}`);
  process.exitCode = 1;
});
