// The page in the real window under Xvfb during an install with two bars on a slow link:
//   - how long from the click on "インストール" until the progress dialog is in the page, in a
//     frame, in a frame with some opacity (visible), and fully faded in (times taken in the page,
//     from the click event);
//   - the CPU that the web process and the launcher use while two bars run;
//   - then the frame rate, the longest gap between frames and the longest delay of a 10 ms page
//     timer while two bars run.
//
//   VORLENIX_LAUNCHER=build/debug/src/vorlenix-launcher node bench/page/run.mjs [--rate 102400] [--runs 1]
//
// Options in the environment: PAGE_PROBE_QUIET_MS waits that long after the click before asking
// the page anything (WebDriver round trips slow the page's frames); PAGE_PROBE_THREADS prints the
// web process's CPU per thread; PAGE_PROBE_CSS adds a style sheet before sampling (to take a part's
// cost out); PAGE_PROBE_STILL stops every animation; PAGE_PROBE_STACK prints stacks after the click;
// PAGE_PROBE_ENV adds "NAME=value ..." to the launcher's environment; PAGE_PROBE_SCRIPT names a
// script run in the page before the click, PAGE_PROBE_AFTER an expression whose value is printed
// once the dialog shows; PAGE_PROBE_TRACE names a file for `strace` (openat and friends) or, with
// PAGE_PROBE_PERF, `perf record` of the web process from just before the click until the dialog
// shows. With --runs above 1, the medians follow.
//
// Uses the end-to-end peers (s3rver behind the throttling front, fixed loopback ports): run it
// under `flock /tmp/vorlenix-e2e.lock`. Software rendering, as Xvfb gives, is the case measured.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { buildSettings, catalogueApplication, patterned, startBucket, startThrottledFront } from '../../tests/e2e/fixtures.mjs';
import { startLauncher, waitFor } from '../../tests/e2e/harness.mjs';
import { cpuTicks, processesOnDisplay, threadTicks, TICKS } from '../window/proc_stats.mjs';

const { values } = parseArgs({
  options: {
    rate: { type: 'string', default: String(100 * 1024) },
    runs: { type: 'string', default: '1' },
    seconds: { type: 'string', default: '8' },
  },
});
const RATE = Number(values.rate);
const SAMPLE_MS = Number(values.seconds) * 1000;
const KiB = 1024;
// Each file lasts long enough at the rate for the whole sample.
const FILE_SIZE = Math.max(512 * KiB, Math.ceil(((SAMPLE_MS / 1000) * 2.4 + 3) * RATE));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The web processes started for the launcher's display, and the launcher.
const webProcesses = (display) => processesOnDisplay('WebKitWebProces', display);
const launcherProcess = async (display) => (await processesOnDisplay('vorlenix-launch', display))[0];

// Watches the page from the click on "インストール" on: when the dialog enters the page, its first
// frame, when it is fully shown; frame gaps and timer delays from the moment two bars show.
const PROBE = `
  const probe = (window.__pageProbe = { frames: [], timerLate: 0, sampling: false });
  window.addEventListener('click', (event) => {
    if (event.target.closest('button')?.textContent.trim() === 'インストール' && probe.click === undefined) probe.click = performance.now();
  }, true);
  const handler = window.webkit?.messageHandlers?.vorlenix;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      const at = performance.now();
      const answer = post(message);
      if (message.includes('install_application')) {
        probe.posted = at;
        probe.postReturned = performance.now();
        Promise.resolve(answer).finally(() => { probe.answered = performance.now(); });
      }
      return answer;
    };
  }
  new MutationObserver(() => {
    if (probe.click !== undefined && probe.notified === undefined && document.querySelector('.mantine-Notification-root')) probe.notified = performance.now();
    if (probe.click === undefined || probe.inPage !== undefined) return;
    const title = [...document.querySelectorAll('.mantine-Modal-title')].find((node) => node.textContent === 'インストール中...');
    if (title) {
      probe.inPage = performance.now();
      probe.content = title.closest('.mantine-Modal-content');
    }
  }).observe(document.body, { childList: true, subtree: true });
  let lastFrame;
  const frame = (now) => {
    if (probe.content && probe.firstFrame === undefined) probe.firstFrame = now;
    if (probe.content && probe.visible === undefined && Number(getComputedStyle(probe.content).opacity) > 0) probe.visible = now;
    if (probe.content && probe.shown === undefined && getComputedStyle(probe.content).opacity === '1') probe.shown = now;
    if (probe.sampling && lastFrame !== undefined) probe.frames.push(now - lastFrame);
    if (probe.click !== undefined && probe.shown === undefined) (probe.early ??= []).push(Math.round(now - probe.click));
    lastFrame = now;
    // Frames are asked for only while the dialog opens and while frame gaps are sampled: the
    // request itself makes the page draw.
    if (probe.shown === undefined || probe.sampling) requestAnimationFrame(frame);
    else probe.looping = false;
  };
  probe.loop = () => {
    if (probe.looping) return;
    probe.looping = true;
    lastFrame = undefined;
    requestAnimationFrame(frame);
  };
  probe.loop();
  let due = performance.now() + 10;
  setInterval(() => {
    const now = performance.now();
    if (probe.sampling) probe.timerLate = Math.max(probe.timerLate, now - due);
    if (probe.click !== undefined && probe.shown === undefined) probe.earlyTimerLate = Math.max(probe.earlyTimerLate ?? 0, Math.round(now - due));
    due = now + 10;
  }, 10);`;

// PAGE_PROBE_ENV="NAME=value NAME=value" adds to the launcher's environment (to try a setting).
function probeEnvironment() {
  const pairs = (process.env.PAGE_PROBE_ENV ?? '').split(/\s+/).filter(Boolean);
  return Object.fromEntries(pairs.map((pair) => [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)]));
}

async function oneRun(settings) {
  const bucket = await startBucket(settings);
  const front = await startThrottledFront(bucket.endpoint, { bytesPerSecond: RATE, slowFrom: 256 * KiB });
  let launcher;
  try {
    const icon = await readFile(new URL('../../icons/128x128@2x.png', import.meta.url));
    const app = catalogueApplication(settings, { displayName: 'Bench', icon });
    await app.publish(bucket, '1.0.0', { 'Bench.exe': '#!/bin/sh\n', 'a.bin': patterned(FILE_SIZE, 1), 'b.bin': patterned(FILE_SIZE, 2) }, patterned(1024, 3));
    launcher = await startLauncher({ env: { ...probeEnvironment(), AWS_ENDPOINT_URL_S3: front.endpoint } });
    const { driver } = launcher;
    const element = (xpath) => waitFor(async () => (await driver.findElements({ xpath }))[0], { timeoutMs: 20_000, what: xpath });
    await launcher.click(await element('//*[contains(@class, "mantine-Card-root")]//button[normalize-space(.)="開く"]'));
    const install = await element('//*[contains(@class, "mantine-Modal-content")]//button[normalize-space(.)="インストール"]');
    await sleep(500);
    await driver.executeScript(PROBE);
    if (process.env.PAGE_PROBE_SCRIPT) await driver.executeScript(await readFile(process.env.PAGE_PROBE_SCRIPT, 'utf8'));
    let tracer;
    if (process.env.PAGE_PROBE_TRACE) {
      const { spawn } = await import('node:child_process');
      const [pid] = await webProcesses(launcher.display);
      const command = process.env.PAGE_PROBE_PERF
        ? ['perf', ['record', '-F', '2000', '-o', process.env.PAGE_PROBE_TRACE, '-p', String(pid)]]
        : ['strace', ['-f', '-tt', '-e', 'trace=openat,open,stat,access,readlink', '-o', process.env.PAGE_PROBE_TRACE, '-p', String(pid)]];
      tracer = spawn(command[0], command[1], { stdio: 'ignore' });
      await sleep(1000);
    }
    if (tracer) console.log(`click at ${new Date().toISOString()}`);
    await launcher.click(install);
    if (process.env.PAGE_PROBE_STACK) {
      const { execFileSync } = await import('node:child_process');
      await sleep(300);
      for (const pid of [await launcherProcess(launcher.display), ...(await webProcesses(launcher.display))]) {
        const out = execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 12'], { encoding: 'utf8', timeout: 60_000 }).toString();
        console.log(`=== ${pid}\n${out}`);
      }
    }
    // No WebDriver round trips while the dialog opens: they go through the same process.
    await sleep(Number(process.env.PAGE_PROBE_QUIET_MS ?? 0));
    const probe = () => driver.executeScript('const p = window.__pageProbe; return { click: p.click, posted: p.posted, postReturned: p.postReturned, notified: p.notified, inPage: p.inPage, firstFrame: p.firstFrame, visible: p.visible, shown: p.shown, answered: p.answered, early: p.early, earlyTimerLate: p.earlyTimerLate, calls: p.calls };');
    const opened = await waitFor(async () => {
      const p = await probe();
      return p.shown != null && p;
    }, { timeoutMs: 20_000, intervalMs: 50, what: 'the progress dialog shown' });
    if (process.env.PAGE_PROBE_DEBUG) console.log(opened);
    tracer?.kill('SIGINT');
    if (process.env.PAGE_PROBE_AFTER) console.log(await driver.executeScript(`return ${await readFile(process.env.PAGE_PROBE_AFTER, 'utf8')}`));
    await waitFor(() => driver.executeScript('return document.querySelectorAll(".mantine-Modal-content .mantine-Progress-root").length === 2'), {
      timeoutMs: 30_000,
      intervalMs: 50,
      what: 'two bars',
    });
    // The floor: the same page with nothing animated.
    if (process.env.PAGE_PROBE_STILL) {
      await driver.executeScript(`const still = document.createElement('style');
        still.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
        document.head.append(still);`);
    }
    if (process.env.PAGE_PROBE_CSS) {
      await driver.executeScript(`const extra = document.createElement('style');
        extra.textContent = arguments[0];
        document.head.append(extra);`, process.env.PAGE_PROBE_CSS);
    }
    const web = await webProcesses(launcher.display);
    const main = await launcherProcess(launcher.display);
    const before = { web: await Promise.all(web.map(cpuTicks)), main: await cpuTicks(main) };
    // CPU first, with nothing asking for frames; then frame gaps and timer delays.
    const threadsBefore = process.env.PAGE_PROBE_THREADS ? await threadTicks(web[0]) : {};
    const started = Date.now();
    await sleep(SAMPLE_MS);
    if (process.env.PAGE_PROBE_THREADS) {
      const threadsAfter = await threadTicks(web[0]);
      const used = Object.entries(threadsAfter).map(([name, ticks]) => [name, (ticks - (threadsBefore[name] ?? 0)) / TICKS / (SAMPLE_MS / 1000)]);
      console.log(used.filter(([, share]) => share > 0.01).sort((a, b) => b[1] - a[1]).map(([n, v]) => `${n} ${v.toFixed(2)}`).join(', '));
    }
    const seconds = (Date.now() - started) / 1000;
    const after = { web: await Promise.all(web.map(cpuTicks)), main: await cpuTicks(main) };
    await driver.executeScript('window.__pageProbe.sampling = true; window.__pageProbe.loop();');
    const framesStarted = Date.now();
    await sleep(SAMPLE_MS);
    await driver.executeScript('window.__pageProbe.sampling = false;');
    const frameSeconds = (Date.now() - framesStarted) / 1000;
    const bars = await driver.executeScript('return document.querySelectorAll(".mantine-Modal-content .mantine-Progress-root").length');
    const page = await driver.executeScript('const p = window.__pageProbe; return { frames: p.frames, timerLate: p.timerLate };');
    const webCpu = after.web.reduce((sum, ticks, i) => sum + ticks - before.web[i], 0) / TICKS / seconds;
    const frames = page.frames;
    return {
      dialogInPageMs: opened.inPage - opened.click,
      dialogFirstFrameMs: opened.firstFrame - opened.click,
      dialogVisibleMs: opened.visible - opened.click,
      dialogShownMs: opened.shown - opened.click,
      webProcessCpu: webCpu,
      launcherCpu: (after.main - before.main) / TICKS / seconds,
      framesPerSecond: frames.length / frameSeconds,
      longestFrameMs: Math.max(...frames),
      timerLateMs: page.timerLate,
      barsAtEnd: bars,
    };
  } finally {
    await launcher?.stop();
    await front.close();
    await bucket.stop();
  }
}

const settings = await buildSettings();
const load = (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');
console.log(`rate ${RATE} B/s, files ${FILE_SIZE} B, sample ${SAMPLE_MS} ms, load before ${load}`);
const results = [];
for (let run = 0; run < Number(values.runs); run++) {
  const result = await oneRun(settings);
  results.push(result);
  const fixed = Object.fromEntries(Object.entries(result).map(([key, value]) => [key, Number(value.toFixed(2))]));
  console.log(JSON.stringify(fixed));
}
if (results.length > 1) {
  const median = (numbers) => {
    const sorted = [...numbers].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  };
  const medians = Object.fromEntries(Object.keys(results[0]).map((key) => [key, Number(median(results.map((r) => r[key])).toFixed(2))]));
  console.log(`median ${JSON.stringify(medians)}`);
}
console.log(`load after ${(await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}`);
