// scripts/demo.sh as a user runs it, in a virtual X server: a second start beside a running demo is
// refused and leaves the running one and its files alone, "stop" ends it with everything it
// started, the start prints no warnings, and "reset" takes the bucket back to its first version.
// It runs the launcher of the build under test (VORLENIX_DEMO_TEST_BUILD, set by CTest) with small
// generated files, in a demo folder of its own; the peers listen on that build's loopback ports.
//
//   VORLENIX_DEMO_TEST_BUILD=build/debug node --test scripts/demo/demo_command.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm, stat } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { startXvfb, waitFor, x11Windows } from '../../tests/e2e/harness.mjs';
import { stopProcess } from '../../tests/support/processes.mjs';

import { startBucket } from './bucket.mjs';
import { FIRST_LATEST, metaKey } from './seed.mjs';
import { readBuildSettings, REPO_ROOT } from './settings.mjs';

const BUILD = path.resolve(process.env.VORLENIX_DEMO_TEST_BUILD ?? path.join(REPO_ROOT, 'build', 'debug'));
const SCRATCH_PARENT = process.env.VORLENIX_DEMO_TEST_SCRATCH ?? os.tmpdir();
const START_TIMEOUT_MS = 120_000;

// Runs scripts/demo.sh with args; resolves with { code, stdout, stderr } once it has ended.
function demo(args, env) {
  const child = spawn('bash', [path.join(REPO_ROOT, 'scripts', 'demo.sh'), ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (text) => (output.stdout += text));
  child.stderr.setEncoding('utf8').on('data', (text) => (output.stderr += text));
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code: code ?? signal, ...output })));
  return { child, output, ended };
}

// Every file and folder below root with its size and modification time; below the launcher's data
// folder, which the running launcher writes itself, only the names.
async function snapshot(root) {
  const entries = await readdir(root, { recursive: true });
  const lines = [];
  for (const entry of entries.sort()) {
    const info = await stat(path.join(root, entry)).catch(() => undefined);
    if (info) lines.push(entry.startsWith(`data${path.sep}`) ? entry : `${entry} ${info.size} ${info.mtimeMs}`);
  }
  return lines;
}

async function processes() {
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const [, , ppid, , , , , , , , , , , , , , , , , starttime] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = (await readFile(`/proc/${entry}/cmdline`, 'utf8')).replaceAll('\0', ' ');
      const environ = await readFile(`/proc/${entry}/environ`, 'utf8').catch(() => '');
      found.push({ pid: Number(entry), ppid: Number(ppid), start: starttime, cmdline, environ });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// The processes below pid, and those anywhere that name folder (started on demand by the demo's
// bus, they are not its descendants), as "pid start command" lines.
async function demoProcesses(pid, folder) {
  const all = await processes();
  const tree = new Set([pid]);
  for (let grown = true; grown; ) {
    grown = false;
    for (const process of all) {
      if (tree.has(process.ppid) && !tree.has(process.pid)) grown = tree.add(process.pid);
    }
  }
  return all
    .filter((process) => tree.has(process.pid) || process.cmdline.includes(folder) || process.environ.includes(folder))
    .map((process) => `${process.pid} ${process.start} ${process.cmdline}`)
    .sort();
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => socket.destroy() || resolve(true));
    socket.once('error', () => resolve(false));
  });
}

test('scripts/demo.sh: second start, publish, stop and reset', { timeout: 280_000 }, async (t) => {
  const settings = readBuildSettings(BUILD);
  await mkdir(SCRATCH_PARENT, { recursive: true });
  const scratch = await mkdtemp(path.join(SCRATCH_PARENT, 'demo-'));
  const folder = path.join(scratch, 'demo-data');
  const xvfb = await startXvfb();
  const env = {
    ...process.env,
    DISPLAY: xvfb.display,
    VORLENIX_DEMO_DATA: folder,
    VORLENIX_DEMO_BUILD: BUILD,
    VORLENIX_DEMO_BIG_FILE_MIB: '1',
  };
  // No accessibility bus of a desktop: the demo's own bus must provide one.
  for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'AT_SPI_BUS_ADDRESS', 'WAYLAND_DISPLAY', 'GTK_A11Y', 'NO_AT_BRIDGE']) delete env[name];

  const first = demo([], env);
  t.after(async () => {
    first.child.kill('SIGTERM');
    await Promise.race([first.ended, new Promise((resolve) => setTimeout(resolve, 10_000))]);
    await stopProcess(xvfb.child);
    await rm(scratch, { recursive: true, force: true });
  });

  try {
    const endedEarly = first.ended.then(({ code }) => {
      throw new Error(`the demo ended at its start (${code})`);
    });
    await Promise.race([
      endedEarly,
      waitFor(() => first.output.stdout.includes('demo: to stop'), { what: 'the demo started', timeoutMs: START_TIMEOUT_MS }),
    ]);
    await waitFor(async () => (await x11Windows(xvfb.display)).some((window) => window.name === 'Vorlenix Launcher Alpha'), {
      what: 'the launcher window',
      timeoutMs: 30_000,
    });
    // The web process starts after the window and would print its warnings then.
    await new Promise((resolve) => setTimeout(resolve, 3_000));
  } catch (error) {
    throw new Error(`${error.message}\n${first.output.stdout}\n${first.output.stderr}`);
  }
  const pid = Number(await readFile(path.join(folder, 'demo.pid'), 'utf8'));
  assert.equal(pid, first.child.pid);

  await t.test('a second start, or a reset, beside it is refused and touches nothing', async () => {
    const files = await snapshot(folder);
    const running = await demoProcesses(pid, folder);
    const peersEnv = await readFile(path.join(folder, 'peers.env'), 'utf8');
    const cases = [
      { args: [], env, message: `demo: a demo is already running (pid ${pid})` },
      { args: ['reset'], env, message: `demo: a demo is already running (pid ${pid})` },
      // Another demo folder: no lock in common, but the ports are taken.
      {
        args: [],
        env: { ...env, VORLENIX_DEMO_DATA: path.join(scratch, 'other') },
        message: `port ${settings.bucketPort} (the demo bucket) is taken by another program`,
      },
    ];
    for (const { args, env: caseEnv, message } of cases) {
      const second = await demo(args, caseEnv).ended;
      assert.equal(second.code, 1, `${args} exit code; ${second.stderr}`);
      assert.ok(second.stderr.includes(message), `${args}: ${second.stderr}`);
      assert.ok(!/\n\s+at /.test(second.stderr), `no stack trace: ${second.stderr}`);
      assert.deepEqual(await snapshot(folder), files, 'the running demo\'s files are untouched');
      assert.equal(await readFile(path.join(folder, 'peers.env'), 'utf8'), peersEnv);
      const now = await demoProcesses(pid, folder);
      assert.deepEqual(running.filter((line) => !now.includes(line)), [], 'the running demo\'s processes all still run');
    }
  });

  await t.test('publish-1.1.0 reaches the running bucket', async () => {
    const published = await demo(['publish-1.1.0'], env).ended;
    assert.equal(published.code, 0, published.stderr);
  });

  await t.test('stop ends the demo and all it started, and the start printed no warnings', async () => {
    const started = await demoProcesses(pid, folder);
    assert.ok(started.some((line) => line.includes('vorlenix-launcher')), started.join('\n'));
    assert.doesNotMatch(first.output.stdout + first.output.stderr, /WARNING|CRITICAL|a11y|Error/, 'the start printed no warnings');
    const stopped = await demo(['stop'], env).ended;
    assert.equal(stopped.code, 0, stopped.stderr);
    assert.match(stopped.stdout, new RegExp(`stopped the demo \\(pid ${pid}\\)`));
    const ended = await first.ended;
    assert.equal(ended.code, 0, ended.stderr);
    await waitFor(async () => (await demoProcesses(pid, folder)).length === 0, { what: 'every process of the demo ended' });
    assert.equal(await listening(settings.bucketPort), false);
    assert.equal(await listening(settings.servicePort), false);
    assert.doesNotMatch(ended.stdout + ended.stderr, /WARNING|CRITICAL|a11y|Error/, 'nor did the stop');
    assert.equal(await readFile(path.join(folder, 'demo.pid'), 'utf8'), '');
    await assert.rejects(stat(path.join(folder, 'peers.env')), 'peers.env of the ended run is removed');
  });

  await t.test('reset publishes the first version again, removes the launcher\'s data and keeps the bucket\'s files', async () => {
    const bucketFolder = path.join(folder, 'bucket');
    const bucketFiles = await snapshot(bucketFolder);
    const pak = bucketFiles.filter((line) => line.includes('world.pak'));
    assert.equal(pak.length > 0, true);
    const reset = await demo(['reset'], env).ended;
    assert.equal(reset.code, 0, reset.stderr);
    for (const gone of ['data', 'keyring']) {
      await assert.rejects(stat(path.join(folder, gone)), `${gone} is removed`);
    }
    const after = await snapshot(bucketFolder);
    assert.deepEqual(after.filter((line) => line.includes('world.pak')), pak, 'the generated files stay');

    const bucket = await startBucket({ port: settings.bucketPort, directory: bucketFolder, bucket: settings.bucket });
    try {
      const answer = await fetch(`${bucket.endpoint}/${settings.bucket}/${metaKey(settings)}`);
      assert.equal((await answer.json()).latest_version, FIRST_LATEST);
    } finally {
      await bucket.close();
    }
  });
});
