// What the user sees of an install, measured in the real window under Xvfb, for one or more
// launcher builds side by side (interleaved rounds):
//
//   node bench/window/run.mjs --launcher main=PATH --launcher branch=PATH [--rounds 3] [--out FILE]
//
// Each PATH is a launcher built with the tests (automation mode) and the loopback settings of the
// debug preset; it runs against s3rver and the fake web service on the end-to-end ports, so run
// it under `flock /tmp/vorlenix-e2e.lock`. Per build and round:
//   1. click on インストール to the progress dialog: the page's own clock from the real click to
//      the dialog in the document, to its first painted frame and to its end of transition; with
//      the install's first request at the bucket and the first progress event in the page, to show
//      where the time goes;
//   2. CPU of the web process (and of the launcher) during a two-bar install at 100 KiB/s;
//   3. frame stalls during that install: the gaps between animation frames, and how late a 10 ms
//      page timer fires;
//   1b. the same on an install of many small files from a fast store (a second s3rver, no limit, 900 files);
//   4. the page's cost per progress event with 0 and with 3,000 complete files in the table,
//      from events handed to the page's emit function while the dialog is held open.
import { readFile, readdir, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { startFakeService } from '../../tests/e2e/fake_service.mjs';
import {
  buildSettings,
  catalogueApplication,
  loopbackProblem,
  patterned,
  startBucket,
  startThrottledFront,
} from '../../tests/e2e/fixtures.mjs';
import { freePort, startLauncher, waitFor } from '../../tests/e2e/harness.mjs';

import { cpuSeconds, processesBelow } from './proc_stats.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    launcher: { type: 'string', multiple: true },
    rounds: { type: 'string', default: '3' },
    out: { type: 'string', default: path.join(HERE, 'results.md') },
  },
});
const builds = (values.launcher ?? []).map((spec) => {
  const at = spec.indexOf('=');
  return at > 0 ? { name: spec.slice(0, at), binary: path.resolve(spec.slice(at + 1)) } : { name: spec, binary: path.resolve(spec) };
});
const ROUNDS = Number(values.rounds);
if (builds.length === 0 || !(ROUNDS >= 1)) {
  console.error('usage: node bench/window/run.mjs --launcher NAME=PATH [--launcher NAME=PATH ...] [--rounds N] [--out FILE]');
  process.exit(2);
}
process.env.VORLENIX_E2E_BUILD_DIR ??= path.resolve(path.dirname(builds[0].binary), '..');

const NAME = 'Vorlenix Bench';
const KiB = 1024;
const BAR_BYTES = 768 * KiB;         // two such files: two bars for about 15 s
const LINK_BYTES_PER_SECOND = 100 * KiB;  // shared by both bars
const TABLE_FILES = 3_000;
const FAST_FILES = 900;  // of 4 KiB, for the fast store: within the one listing page (1,000 keys) the launcher reads
const PROBE_EVENTS = 100;
const TIMEOUT_MS = 300_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (list) => {
  if (list.length === 0) return NaN;
  const sorted = [...list].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The launcher and its web process, found below the harness's X server's sibling: the driver.
async function launcherProcesses(binary) {
  let launcher;
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const exe = (await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '')).split('\0')[0];
    if (exe === binary) launcher = Number(entry);
  }
  if (launcher === undefined) throw new Error(`no running ${binary}`);
  const web = (await processesBelow(launcher)).find((p) => p.name.startsWith('WebKitWebProces'));
  if (web === undefined) throw new Error('no web process below the launcher');
  return { launcher, web: web.pid };
}

// Injected into the page before the click: the click's time, the dialog's appearance and every
// animation frame and 10 ms timer from then on, on the page's clock (epoch ms).
const RECORDER = `
  const now = () => performance.timeOrigin + performance.now();
  const r = window.__benchWindow = { click: null, pointerDown: null, inDocument: null, firstFrame: null, shown: null,
    firstEvent: null, events: 0, frames: [], timerLate: [], recording: true };
  window.addEventListener('pointerdown', (event) => { r.pointerDown ??= performance.timeOrigin + event.timeStamp; }, true);
  window.addEventListener('click', (event) => { r.click ??= performance.timeOrigin + event.timeStamp; }, true);
  // Events, and the page tasks they came in (a task ends where a microtask queued in it runs).
  let inTask = false;
  r.eventTasks = 0;
  window.__VORLENIX_BRIDGE__.listen(arguments[0], () => {
    r.firstEvent ??= now(); r.lastEvent = now(); r.events += 1;
    if (!inTask) { inTask = true; r.eventTasks += 1; queueMicrotask(() => { inTask = false; }); }
  });
  const content = () => [...document.querySelectorAll('.mantine-Modal-content')]
    .find((node) => node.querySelector('.mantine-Modal-title')?.textContent === 'インストール中...');
  new MutationObserver(() => { if (r.inDocument === null && content()) r.inDocument = now(); })
    .observe(document.body, { childList: true, subtree: true });
  const frame = (at) => {
    if (!r.recording) return;
    r.frames.push(performance.timeOrigin + at);
    const node = content();
    if (node && r.inDocument !== null) {
      r.firstFrame ??= now();
      const style = getComputedStyle(node);
      if (r.shown === null && Number(style.opacity) === 1 && (style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)')) r.shown = now();
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let due = performance.now() + 10;
  const timer = () => {
    if (!r.recording) return;
    const at = performance.now();
    r.timerLate.push(at - due);
    due = at + 10;
    setTimeout(timer, 10);
  };
  setTimeout(timer, 10);`;

// Handed to the page while the dialog is open: the cost of one progress event, measured as the time
// from handing it over until the work it caused is done (two task hops, where a render scheduled by
// it runs, and the next animation frame's callbacks before ours), less the same for an event that no
// listener takes.
const EVENT_COST = `
  const [eventName, events, tableFiles] = arguments;
  const done = arguments[arguments.length - 1];
  const emit = window.__VORLENIX_EMIT__;
  // One task hop; the ports are closed after it, as a port with a listener lives until closed and
  // thousands of open ones made every later hop dearer.
  const hop = () => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { channel.port1.close(); channel.port2.close(); resolve(); };
    channel.port2.postMessage(0);
  });
  const frame = () => new Promise((resolve) => requestAnimationFrame((at) => resolve(performance.now() - at)));
  const run = async (name, count, startAt) => {
    let handled = 0;
    let inFrame = 0;
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      emit(name, JSON.stringify({ file: 'probe/file.bin', current: startAt + i + 1, total: 1e9 }));
      await hop(); await hop();
      handled += performance.now() - start;
      inFrame += await frame();
    }
    return { handled: handled / count, inFrame: inFrame / count };
  };
  (async () => {
    const result = {};
    // A warm-up, not counted: the probe's bar is made and its stripes run before either
    // measurement, so that both measure the same page (without it the second one came out about
    // twice the first whether the table held 1 file or 3,000).
    await run(eventName, events, 0);
    for (const files of [0, tableFiles]) {
      for (let at = result.filled ?? 0; at < files; at++) {
        emit(eventName, JSON.stringify({ file: 'table/file-' + at + '.bin', current: 4096, total: 4096 }));
        if (at % 500 === 499) await hop();
      }
      result.filled = files;
      await frame();
      const idle = await run('vorlenix-launcher://bench-nobody', events, 0);
      const used = await run(eventName, events, (files + 1) * events);
      result['ms' + files] = used.handled + used.inFrame - idle.handled - idle.inFrame;
      result['handled' + files] = used.handled - idle.handled;
    }
    done(result);
  })().catch((error) => done({ error: String(error) }));`;

async function openDetail(launcher) {
  const open = await waitFor(
    async () => {
      for (const element of await launcher.driver.findElements({ xpath: "//button[normalize-space(.)='開く']" })) {
        if (await element.isDisplayed()) return element;
      }
      return undefined;
    },
    { what: 'the card', timeoutMs: 60_000 },
  );
  await launcher.click(open);
  return waitFor(
    async () => {
      const [button] = await launcher.driver.findElements({
        xpath: "//section[@role='dialog']//button[normalize-space(.)='インストール']",
      });
      return button && (await button.isDisplayed()) && button;
    },
    { what: 'the detail', timeoutMs: 30_000 },
  );
}

async function withLauncher(build, front, body) {
  const launcher = await startLauncher({ binary: build.binary, env: { AWS_ENDPOINT_URL_S3: front.endpoint } });
  try {
    return await body(launcher);
  } finally {
    await launcher.stop();
  }
}

// Measures 1 to 3: one install of two bars at the link's rate.
async function installRun(build, front, eventName) {
  return withLauncher(build, front, async (launcher) => {
    const install = await openDetail(launcher);
    await sleep(1_000);
    await launcher.driver.executeScript(RECORDER, eventName);
    const processes = await launcherProcesses(build.binary);
    const cpuBefore = { web: await cpuSeconds(processes.web), launcher: await cpuSeconds(processes.launcher) };
    const requestsBefore = front.requests.length;
    const startedAt = Date.now();
    await launcher.click(install);
    await waitFor(
      async () => (await launcher.driver.findElements({ xpath: "//section[@role='dialog']//button[normalize-space(.)='起動']" })).length > 0,
      { what: 'the install to end', timeoutMs: 120_000, intervalMs: 250 },
    );
    const endedAt = Date.now();
    const cpuAfter = { web: await cpuSeconds(processes.web), launcher: await cpuSeconds(processes.launcher) };
    const page = await launcher.driver.executeScript('window.__benchWindow.recording = false; return window.__benchWindow;');
    const firstRequest = front.requests.slice(requestsBefore).find((r) => r.method === 'GET')?.at ?? NaN;
    const firstObject = front.requests.slice(requestsBefore).find((r) => r.path.endsWith('.bin'))?.at ?? NaN;
    const wall = (endedAt - startedAt) / 1000;
    const since = (at) => (at === null || at === undefined ? NaN : at - page.click);
    // Frames while the bars moved: from the first event to the end of the install.
    const frames = page.frames.filter((at) => at >= (page.firstEvent ?? 0));
    const gaps = frames.slice(1).map((at, i) => at - frames[i]);
    return {
      click: page.click,
      toDocument: since(page.inDocument),
      toFirstFrame: since(page.firstFrame),
      toShown: since(page.shown),
      toFirstRequest: firstRequest - page.click,
      toFirstObject: firstObject - page.click,
      toFirstEvent: since(page.firstEvent),
      events: page.events,
      eventTasks: page.eventTasks,
      seconds: wall,
      webCpu: (cpuAfter.web - cpuBefore.web) / wall,
      launcherCpu: (cpuAfter.launcher - cpuBefore.launcher) / wall,
      maxGap: Math.max(0, ...gaps),
      gapsOver50: gaps.filter((gap) => gap > 50).length,
      frames: frames.length,
      maxTimerLate: Math.max(0, ...page.timerLate),
    };
  });
}

// Measures 1 again on an install from a fast store: many small files at full speed, so thousands
// of events a second reach the page while it opens the dialog.
async function fastInstallRun(build, endpoint, eventName) {
  return withLauncher(build, { endpoint }, async (launcher) => {
    const install = await openDetail(launcher);
    await sleep(1_000);
    await launcher.driver.executeScript(RECORDER, eventName);
    await launcher.click(install);
    await waitFor(
      async () => (await launcher.driver.findElements({ xpath: "//section[@role='dialog']//button[normalize-space(.)='起動']" })).length > 0,
      { what: 'the install to end', timeoutMs: TIMEOUT_MS, intervalMs: 100 },
    );
    const page = await launcher.driver.executeScript('window.__benchWindow.recording = false; return window.__benchWindow;');
    const since = (at) => (at === null || at === undefined ? NaN : at - page.click);
    return {
      fastToDocument: since(page.inDocument),
      // NaN when the install ended before a frame showed the dialog.
      fastToFirstFrame: since(page.firstFrame),
      fastToFirstEvent: since(page.firstEvent),
      fastEvents: page.events,
      fastEventTasks: page.eventTasks,
      fastInstallMs: since(page.lastEvent),
    };
  });
}

// Measures 4: the dialog held open by a held download; events handed straight to the page.
async function eventCostRun(build, front, eventName) {
  return withLauncher(build, front, async (launcher) => {
    const install = await openDetail(launcher);
    front.hold();
    try {
      await launcher.click(install);
      await waitFor(
        async () =>
          (await launcher.driver.findElements({ xpath: "//*[contains(@class,'mantine-Modal-title')][normalize-space(.)='インストール中...']" }))
            .length > 0,
        { what: 'the progress dialog', timeoutMs: 30_000 },
      );
      await sleep(500);
      await launcher.driver.manage().setTimeouts({ script: TIMEOUT_MS });
      const result = await launcher.driver.executeAsyncScript(EVENT_COST, eventName, PROBE_EVENTS, TABLE_FILES);
      if (result.error) throw new Error(result.error);
      return {
        ms0: result.ms0,
        msTable: result[`ms${TABLE_FILES}`],
        handled0: result.handled0,
        handledTable: result[`handled${TABLE_FILES}`],
      };
    } finally {
      front.release();
    }
  });
}

const fixed = (value, digits = 0) => (Number.isFinite(value) ? value.toFixed(digits) : '–');

async function main() {
  const settings = await buildSettings();
  const problem = loopbackProblem(settings);
  if (problem) throw new Error(problem);
  const bucket = await startBucket(settings);
  const service = await startFakeService(settings.serviceBase);
  const front = await startThrottledFront(bucket.endpoint, { bytesPerSecond: LINK_BYTES_PER_SECOND, slowFrom: 64 * KiB, link: 'shared' });
  // The fast store: a second s3rver (on a free port) with the same application made of small files.
  const fastBucket = await startBucket({ ...settings, iconBaseUrl: `http://127.0.0.1:${await freePort()}/${settings.bucket}/` });
  try {
    const icon = await readFile(new URL('../../icons/128x128@2x.png', import.meta.url));
    const app = catalogueApplication(settings, { displayName: NAME, icon });
    await app.publish(
      bucket,
      '1.0.0',
      { [`${NAME}.exe`]: '#!/bin/sh\n', 'data/bar-a.bin': patterned(BAR_BYTES, 1), 'data/bar-b.bin': patterned(BAR_BYTES, 2) },
      'asset',
    );
    const fastApp = catalogueApplication(settings, { displayName: NAME, icon });
    const smallFiles = { [`${NAME}.exe`]: '#!/bin/sh\n' };
    for (let at = 0; at < FAST_FILES; at++) smallFiles[`small/${String(at).padStart(4, '0')}.bin`] = patterned(4 * KiB, at);
    await fastApp.publish(fastBucket, '1.0.0', smallFiles, 'asset');
    const eventName = `vorlenix-launcher://install-progress/${app.id}`;
    const results = Object.fromEntries(builds.map((build) => [build.name, { install: [], cost: [] }]));
    const loads = [os.loadavg()[0]];
    const failures = [];
    for (let round = 0; round < ROUNDS; round++) {
      const order = round % 2 ? [...builds].reverse() : builds;
      for (const build of order) {
        // A run that fails is reported and left out; the others go on.
        const attempt = async (what, run) => {
          try {
            const result = await run();
            console.log(`round ${round + 1} ${build.name} ${what}: ${JSON.stringify(result, (k, v) => (typeof v === 'number' ? Math.round(v * 100) / 100 : v))}`);
            return result;
          } catch (error) {
            console.log(`round ${round + 1} ${build.name} ${what} failed: ${error.message.split('\n')[0]}`);
            failures.push(`${build.name}, round ${round + 1}, ${what}: ${error.message.split('\n')[0]}`);
            return undefined;
          }
        };
        // BENCH_WINDOW_ONLY=fast measures the fast store alone (a quick look at one figure).
        const only = process.env.BENCH_WINDOW_ONLY;
        const install = only ? undefined : await attempt('install', () => installRun(build, front, eventName));
        if (install) results[build.name].install.push(install);
        const fast = await attempt('fast store', () => fastInstallRun(build, fastBucket.endpoint, eventName));
        if (fast) results[build.name].install.push(fast);
        const cost = only ? undefined : await attempt('event cost', () => eventCostRun(build, front, eventName));
        if (cost) results[build.name].cost.push(cost);
        loads.push(os.loadavg()[0]);
      }
    }
    await writeFile(values.out, report(results, loads, failures));
    await writeFile(values.out.replace(/\.md$/, '.json'), JSON.stringify({ results, loads, failures }, null, 1));
    console.log(`written: ${values.out}`);
  } finally {
    await front.close();
    await fastBucket.stop();
    await service.close?.();
    await bucket.stop();
  }
}

function report(results, loads, failures) {
  const cpu = os.cpus()[0]?.model ?? 'unknown';
  const row = (label, pick, digits = 0) =>
    `| ${label} | ${builds.map((build) => fixed(median(results[build.name].install.map(pick).concat(results[build.name].cost.map(pick)).filter(Number.isFinite)), digits)).join(' | ')} |`;
  const range = (pick, digits = 0) => builds.map((build) => {
    const list = results[build.name].install.map(pick).filter(Number.isFinite);
    return `${fixed(Math.min(...list), digits)}–${fixed(Math.max(...list), digits)}`;
  });
  return `# Window benchmark

Made by \`node bench/window/run.mjs\` on ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC: ${cpu},
${os.cpus().length} threads, Linux ${os.release()}, Xvfb. ${ROUNDS} interleaved round(s); medians (install figures
also with min–max). Load average (1 min) during the run: ${loads.map((l) => l.toFixed(1)).join(', ')}.
Builds: ${builds.map((b) => `${b.name} = \`${b.binary}\``).join(', ')}.

| figure | ${builds.map((b) => b.name).join(' | ')} |
|---|${builds.map(() => '---|').join('')}
${row('click → dialog in the document (ms)', (r) => r.toDocument)}
${row('click → first frame with the dialog (ms)', (r) => r.toFirstFrame)}
${row('click → dialog fully shown, transition ended (ms)', (r) => r.toShown)}
${row('click → first request of the install at the bucket (ms)', (r) => r.toFirstRequest)}
${row('click → first object request at the bucket (ms)', (r) => r.toFirstObject)}
${row('click → first progress event in the page (ms)', (r) => r.toFirstEvent)}
${row('progress events received by the page', (r) => r.events)}
${row('page tasks that carried them', (r) => r.eventTasks)}
${row(`fast store (${FAST_FILES} × 4 KiB, no limit): click → dialog in the document (ms)`, (r) => r.fastToDocument)}
${row('fast store: click → first frame with the dialog (ms; – when no frame showed it)', (r) => r.fastToFirstFrame)}
${row('fast store: click → first progress event in the page (ms)', (r) => r.fastToFirstEvent)}
${row('fast store: progress events received by the page', (r) => r.fastEvents)}
${row('fast store: page tasks that carried them', (r) => r.fastEventTasks)}
${row('fast store: click → last progress event in the page (ms)', (r) => r.fastInstallMs)}
${row('install wall time (s)', (r) => r.seconds, 1)}
${row('web process CPU during the install (% of one core)', (r) => r.webCpu * 100)}
${row('launcher process CPU during the install (% of one core)', (r) => r.launcherCpu * 100)}
${row('longest gap between frames while bars move (ms)', (r) => r.maxGap)}
${row('gaps over 50 ms', (r) => r.gapsOver50)}
${row('latest 10 ms page timer (ms late)', (r) => r.maxTimerLate)}
${row('page cost per event, empty table (ms)', (r) => r.ms0, 2)}
${row(`page cost per event, ${TABLE_FILES} complete files in the table (ms)`, (r) => r.msTable, 2)}
${row('of which in the handler and the tasks after it, empty table (ms)', (r) => r.handled0, 2)}
${row(`of which in the handler and the tasks after it, ${TABLE_FILES} files (ms)`, (r) => r.handledTable, 2)}

${failures.length ? `Runs that failed and are left out: ${failures.join('; ')}.\n\n` : ''}Ranges over the rounds: web process CPU (%) ${range((r) => r.webCpu * 100).join(' / ')}; longest frame gap (ms)
${range((r) => r.maxGap).join(' / ')}; click → first frame (ms) ${range((r) => r.toFirstFrame).join(' / ')}.

Install: two files of ${BAR_BYTES / KiB} KiB through one ${LINK_BYTES_PER_SECOND / KiB} KiB/s link (the bench's front of s3rver sends
4 KiB slices every 20 ms, shared by the bodies being sent), so two bars move for about 15 s. The page's
figures come from a recorder injected before the click (its clock: \`performance.timeOrigin\`); the bucket's
from the front, on the same wall clock. Per-event cost: ${PROBE_EVENTS} events for one file handed to the page's
emit function with the dialog held open, each followed by two task hops and one animation frame, less the
same for an event that no listener takes; then ${TABLE_FILES} complete files added to the table and measured again.
`;
}

main().catch((error) => {
  console.error(`bench: ${error.stack ?? error.message}`);
  process.exitCode = 1;
});
