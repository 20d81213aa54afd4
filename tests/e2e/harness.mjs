// Starts the real launcher window for an end-to-end test and stops everything it started:
// a private X server (Xvfb), a private session bus, WebKitWebDriver on a free port, and the
// launcher, which the driver starts with --automation. Every wait is bounded.
//
//   const launcher = await startLauncher({ env: { AWS_ENDPOINT_URL_S3: url } });
//   ... launcher.driver (a selenium-webdriver WebDriver) reads the page ...
//   ... launcher.click(element), launcher.key('shift+Tab'), launcher.refocus() are real X input ...
//   await launcher.stop();
//
// runLauncher(options) runs the launcher on its own, in the same surroundings, until it ends.
//
// Options:
//   binary     the launcher executable (default: $VORLENIX_LAUNCHER, set by CTest). A test that
//              needs other build-time settings points this at a launcher built with them.
//   args       extra command-line arguments after --automation.
//   env        variables for the launcher (and the driver that starts it), set last.
//   passEnv    names of variables copied from this process's environment when set.
//   scratch    folder for HOME, XDG_* and the run's files (default: a new folder below
//              $VORLENIX_E2E_SCRATCH or the system's temporary folder).
//   sessionBus false to start no bus of its own (then pass DBUS_SESSION_BUS_ADDRESS in env).
//   keepScratch true to keep a scratch folder that the harness made (one passed in is always kept).
//   keyring    true to serve the Secret Service on the session bus: the bus then has no service
//              activation, and gnome-keyring-daemon (secrets only, unlocked, its files in the
//              scratch folder) owns org.freedesktop.secrets before the launcher starts.
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import webdriver from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const START_TIMEOUT_MS = 20_000;
const STOP_TIMEOUT_MS = 5_000;
const SESSION_TIMEOUT_MS = 60_000;

export function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Polls check() until it yields a truthy value or the time is up.
export async function waitFor(check, { timeoutMs = 10_000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      throw new Error(`${what} not met within ${timeoutMs} ms${lastError ? `: ${lastError.message}` : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stopProcess(child) {
  if (!child || exited(child)) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  try {
    await withTimeout(gone, STOP_TIMEOUT_MS, `stopping ${child.spawnfile}`);
  } catch {
    child.kill('SIGKILL');
    await withTimeout(gone, STOP_TIMEOUT_MS, `killing ${child.spawnfile}`).catch(() => {});
  }
}

// Reads the first line a child writes to the given stream.
function firstLine(child, stream, what) {
  return withTimeout(
    new Promise((resolve, reject) => {
      let text = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        text += chunk;
        const end = text.indexOf('\n');
        if (end >= 0) resolve(text.slice(0, end).trim());
      });
      child.once('exit', (code, signal) => reject(new Error(`${what} ended early (${code ?? signal})`)));
      child.once('error', reject);
    }),
    START_TIMEOUT_MS,
    what,
  );
}

// Collects what a child writes, for failure messages.
function keepOutput(child) {
  const lines = [];
  for (const stream of [child.stdout, child.stderr]) {
    if (!stream) continue;
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      lines.push(chunk);
      if (lines.length > 200) lines.shift();
    });
  }
  return () => lines.join('');
}

async function startXvfb() {
  // -displayfd picks a free display and reports its number.
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const output = keepOutput({ stderr: child.stderr });
  try {
    const number = await firstLine(child, child.stdio[3], 'Xvfb');
    return { child, display: `:${number}` };
  } catch (error) {
    await stopProcess(child);
    throw new Error(`${error.message}\n${output()}`);
  }
}

// A dbus-daemon with the given configuration argument, once it has printed its address.
async function spawnBus(configArg, env) {
  const child = spawn('dbus-daemon', [configArg, '--nofork', '--nopidfile', '--print-address=1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  try {
    const address = await firstLine(child, child.stdout, 'dbus-daemon');
    return { child, address };
  } catch (error) {
    await stopProcess(child);
    throw error;
  }
}

function startSessionBus(env) {
  return spawnBus('--session', env);
}

// A session bus without service activation, so that nothing but the keyring started here can
// own the Secret Service name on it.
async function startQuietSessionBus(env, scratch) {
  const socket = path.join(scratch, 'runtime', 'bus');
  if (socket.length > 100) throw new Error(`scratch folder too deep for a bus socket: ${socket}`);
  const config = path.join(scratch, 'bus.conf');
  await writeFile(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  return spawnBus(`--config-file=${config}`, env);
}

function secretServiceOwned(env) {
  return new Promise((resolve) => {
    execFile(
      'gdbus',
      ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets'],
      { env, timeout: 3_000 },
      (error, stdout) => resolve(!error && stdout.includes('true')),
    );
  });
}

// gnome-keyring-daemon with only its secrets component, unlocked by a password on its standard
// input, on the bus named in env.
async function startKeyring(env) {
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const output = keepOutput({ stderr: child.stderr });
  child.stdin.end('e2e-keyring-password');
  try {
    await waitFor(
      async () => {
        if (exited(child)) throw new Error(`gnome-keyring-daemon ended (${child.exitCode ?? child.signalCode})`);
        return secretServiceOwned(env);
      },
      { timeoutMs: START_TIMEOUT_MS, intervalMs: 50, what: 'gnome-keyring-daemon owning org.freedesktop.secrets' },
    );
  } catch (error) {
    await stopProcess(child);
    throw new Error(`${error.message}\n${output()}`);
  }
  return child;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = keepOutput(child);
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitFor(
      async () => {
        if (exited(child)) throw new Error(`WebKitWebDriver ended (${child.exitCode ?? child.signalCode})`);
        const response = await fetch(`${url}/status`, { signal: AbortSignal.timeout(2_000) });
        return response.ok;
      },
      { timeoutMs: START_TIMEOUT_MS, what: 'WebKitWebDriver ready' },
    );
  } catch (error) {
    await stopProcess(child);
    throw new Error(`${error.message}\n${output()}`);
  }
  return { child, url, output };
}

// Processes whose parent is pid, from /proc.
async function childrenOf(pid) {
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// The launcher's processes below WebKitWebDriver: it starts the launcher through the harness's
// wrapper (see writeLauncherWrapper).
async function launchersBelow(driverPid, binary) {
  const found = [];
  for (const child of await childrenOf(driverPid)) {
    for (const pid of [child, ...(await childrenOf(child))]) {
      if ((await executableOf(pid)) === binary) found.push(pid);
    }
  }
  return found;
}

async function executableOf(pid) {
  try {
    return (await readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0')[0];
  } catch {
    return null;
  }
}

// Ends a launcher the driver left behind; checks the executable so a reused pid is never hit.
async function stopLauncherProcess(pid, binary) {
  if ((await executableOf(pid)) !== binary) return;
  process.kill(pid, 'SIGTERM');
  const gone = () => executableOf(pid).then((exe) => exe !== binary);
  try {
    await waitFor(gone, { timeoutMs: STOP_TIMEOUT_MS, what: 'launcher ended' });
  } catch {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

function baseEnvironment(scratch, passEnv) {
  const env = {
    PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin',
    LANG: 'C.UTF-8',
    HOME: path.join(scratch, 'home'),
    XDG_DATA_HOME: path.join(scratch, 'data'),
    XDG_CACHE_HOME: path.join(scratch, 'cache'),
    XDG_CONFIG_HOME: path.join(scratch, 'config'),
    XDG_STATE_HOME: path.join(scratch, 'state'),
    XDG_RUNTIME_DIR: path.join(scratch, 'runtime'),
    // No accessibility bus: nothing would read it, and it would start services of its own.
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
  };
  for (const name of passEnv) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

// The launcher's surroundings: its environment, a private X server, and its session bus (with
// the keyring when asked for). Every process started goes into started.
async function startPeers(scratch, options, started) {
  const env = baseEnvironment(scratch, options.passEnv ?? []);
  const xvfb = await startXvfb();
  started.push(xvfb.child);
  env.DISPLAY = xvfb.display;

  if (options.keyring) {
    const bus = await startQuietSessionBus(env, scratch);
    started.push(bus.child);
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
    started.push(await startKeyring(env));
  } else if (options.sessionBus !== false) {
    const bus = await startSessionBus(env);
    started.push(bus.child);
    env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  }
  // Tests reach nothing but 127.0.0.1: unless a test names its own object store, the launcher's
  // requests go to a local port where nothing listens.
  env.AWS_ENDPOINT_URL_S3 = `http://127.0.0.1:${await freePort()}`;
  Object.assign(env, options.env ?? {});
  return env;
}

// Runs the launcher on its own (no WebDriver, no automation) in the same surroundings until it
// ends, for start-ups that are meant to fail; options as startLauncher's, with a scratch folder
// that the caller passes and keeps. Resolves with its exit code or signal and what it wrote.
export async function runLauncher(options) {
  const binary = options.binary ?? process.env.VORLENIX_LAUNCHER;
  if (!binary) throw new Error('no launcher executable: set VORLENIX_LAUNCHER or pass binary');
  const scratch = await makeScratch(options.scratch);
  const started = [];
  try {
    const env = await startPeers(scratch, options, started);
    const child = spawn(binary, options.args ?? [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
    const ended = new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('close', (code, signal) => resolve({ code, signal }));
    });
    const { code, signal } = await withTimeout(ended, options.timeoutMs ?? START_TIMEOUT_MS, 'the launcher ending').catch(
      async (error) => {
        await stopProcess(child);
        throw error;
      },
    );
    return { code, signal, stdout, stderr, scratch };
  } finally {
    for (const child of started.reverse()) await stopProcess(child);
  }
}

async function makeScratch(scratch) {
  let root = scratch;
  if (root === undefined) {
    const parent = process.env.VORLENIX_E2E_SCRATCH ?? os.tmpdir();
    await mkdir(parent, { recursive: true });
    root = await mkdtemp(path.join(parent, 'e2e-'));
  }
  await mkdir(root, { recursive: true });
  for (const folder of ['home', 'data', 'cache', 'config', 'state']) {
    await mkdir(path.join(root, folder), { recursive: true });
  }
  await mkdir(path.join(root, 'runtime'), { recursive: true, mode: 0o700 });
  return root;
}

const shellQuote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

// WebKitWebDriver reaps the browser it starts, so the harness cannot learn how the launcher ended:
// the driver starts this wrapper instead, which runs the launcher, passes signals on and writes its
// exit status into statusFile.
async function writeLauncherWrapper(scratch, binary) {
  const wrapper = path.join(scratch, 'launcher-wrapper.sh');
  const statusFile = path.join(scratch, 'launcher-exit-status');
  await rm(statusFile, { force: true });
  await writeFile(
    wrapper,
    `#!/bin/sh
trap 'kill -TERM "$pid" 2>/dev/null' TERM INT HUP
${shellQuote(binary)} "$@" <&0 &
pid=$!
while :; do
  wait "$pid"
  status=$?
  kill -0 "$pid" 2>/dev/null || break
done
echo "$status" >${shellQuote(statusFile)}
exit "$status"
`,
    { mode: 0o755 },
  );
  return { wrapper, statusFile };
}

function describeStatus(status) {
  return status > 128 ? `signal ${status - 128}` : `exit status ${status}`;
}

function lastLines(text, count = 20) {
  return text.trimEnd().split('\n').slice(-count).join('\n');
}

// A promise that rejects as soon as the launcher or WebKitWebDriver has ended, with how it ended
// and the last lines that they printed; stop() ends the watch.
function watchStart(driverProcess, statusFile, output) {
  let timer;
  const ended = new Promise((_, reject) => {
    const check = async () => {
      const status = await readFile(statusFile, 'utf8').catch(() => '');
      if (status.trim() !== '') {
        return reject(new Error(`the launcher ended with ${describeStatus(Number(status))} while starting; its last lines:\n${lastLines(output())}`));
      }
      if (exited(driverProcess)) {
        return reject(new Error(`WebKitWebDriver ended (${driverProcess.exitCode ?? driverProcess.signalCode}) while starting the launcher; its last lines:\n${lastLines(output())}`));
      }
      timer = setTimeout(check, 100);
    };
    timer = setTimeout(check, 100);
  });
  ended.catch(() => {});
  return { ended, stop: () => clearTimeout(timer) };
}

export async function startLauncher(options = {}) {
  const binary = options.binary ?? process.env.VORLENIX_LAUNCHER;
  if (!binary) throw new Error('no launcher executable: set VORLENIX_LAUNCHER or pass binary');
  const scratch = await makeScratch(options.scratch);
  const removeScratch = options.scratch === undefined && !options.keepScratch;
  const started = [];
  const launcherPids = new Set();
  let driver;
  let driverProcess;

  let input;
  const stop = async () => {
    await input?.stopInput();
    if (driver) {
      await withTimeout(driver.quit(), STOP_TIMEOUT_MS, 'ending the WebDriver session').catch(() => {});
      driver = undefined;
    }
    if (driverProcess && !exited(driverProcess)) {
      for (const pid of await launchersBelow(driverProcess.pid, binary)) launcherPids.add(pid);
    }
    for (const pid of launcherPids) await stopLauncherProcess(pid, binary);
    for (const child of started.reverse()) await stopProcess(child);
    started.length = 0;
    launcherPids.clear();
    if (removeScratch) await rm(scratch, { recursive: true, force: true }).catch(() => {});
  };

  try {
    const env = await startPeers(scratch, options, started);
    const webDriver = await startDriver(env);
    driverProcess = webDriver.child;
    started.push(webDriver.child);

    const { wrapper, statusFile } = await writeLauncherWrapper(scratch, binary);
    const capabilities = new webdriver.Capabilities({
      'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation', ...(options.args ?? [])] },
    });
    // Every step of the start is bounded, and ends at once when the launcher has ended.
    const watch = watchStart(driverProcess, statusFile, webDriver.output);
    const step = (promise, ms, what) => withTimeout(Promise.race([promise, watch.ended]), ms, what);
    try {
      const executor = new http.Executor(new http.HttpClient(webDriver.url));
      // createSession returns the driver at once; its session is what takes the time.
      const session = webdriver.WebDriver.createSession(executor, capabilities);
      await step(session.getSession(), SESSION_TIMEOUT_MS, 'starting the launcher through WebKitWebDriver').catch((error) => {
        throw new Error(`${error.message}\n${lastLines(webDriver.output())}`);
      });
      driver = session;
      for (const pid of await launchersBelow(driverProcess.pid, binary)) launcherPids.add(pid);
      await step(driver.manage().setTimeouts({ script: 15_000, pageLoad: 30_000, implicit: 0 }), START_TIMEOUT_MS, 'setting the WebDriver time-outs');
      input = xInput(driver, env.DISPLAY);
      // As a window manager would: the window that has just appeared gets the X input focus, so that
      // later key presses need not move it (which the page would take as the window regaining focus).
      await step(input.focus(), START_TIMEOUT_MS, 'focusing the main window');
    } finally {
      watch.stop();
    }

    return {
      driver,
      scratch,
      env,
      display: env.DISPLAY,
      driverOutput: webDriver.output,
      stop,
      // The top-level X windows with their titles and sizes, as the X server sees them.
      x11Windows: () => x11Windows(env.DISPLAY),
      // Runs a page script that settles a promise; resolves with { ok: value } or { err: reason }.
      settle: (body, ...args) => settle(driver, body, ...args),
      screenshot: (file) => screenshot(driver, file),
      // Real pointer and keys (see xInput).
      click: input.click,
      key: input.key,
      refocus: input.refocus,
      // The earlier name of key(), kept for the demo walkthrough and the start-up benchmark.
      pressKey: (key) => input.key(key),
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

export function x11Windows(display) {
  return new Promise((resolve, reject) => {
    execFile('xwininfo', ['-root', '-tree', '-display', display], { timeout: 10_000 }, (error, stdout) => {
      if (error) return reject(error);
      const windows = [];
      const line = /^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+/;
      for (const text of stdout.split('\n')) {
        const match = line.exec(text);
        if (match) windows.push({ id: match[1], name: match[2], width: Number(match[3]), height: Number(match[4]) });
      }
      resolve(windows);
    });
  });
}

// body is the text of an async function body run in the page; its arguments are args.
export function settle(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const run = async (...args) => { ${body} };
     run(...Array.prototype.slice.call(arguments, 0, arguments.length - 1)).then(
       (value) => done({ ok: value === undefined ? null : value }),
       (reason) => done({ err: reason === undefined ? null : (reason instanceof Error ? String(reason) : reason) }));`,
    ...args,
  );
}

export async function screenshot(driver, file) {
  const png = await withTimeout(driver.takeScreenshot(), 15_000, 'screenshot');
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, Buffer.from(png, 'base64'));
  return file;
}

// Real input: WebKitWebDriver of the GTK 4 port answers element clicks, key input and action
// sequences with "unsupported operation", and events dispatched inside the page miss whatever the
// web view does with real ones (how it maps keys, which element a pointer reaches). So pointer and
// keys go through the X server's XTest extension (xdotool) into the launcher's main window, and
// WebDriver only reads the page.
function xdotool(display, args) {
  return new Promise((resolve, reject) => {
    execFile('xdotool', args, { env: { PATH: process.env.PATH, DISPLAY: display }, timeout: 10_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`xdotool ${args.join(' ')}: ${stderr.trim() || error.message}`));
      else resolve(stdout.trim());
    });
  });
}

const MAIN_TITLE = 'Vorlenix Launcher Alpha';

export function xInput(driver, display) {
  let windowId;
  let origin;
  let other;

  // GTK's hidden 1x1 group-leader window carries the application's name too.
  const mainWindow = async () => {
    windowId ??= await waitFor(
      async () => (await x11Windows(display)).find((window) => window.name === MAIN_TITLE && window.width > 1)?.id,
      { what: 'the main window on the X server' },
    );
    return windowId;
  };

  // Where the page's (0, 0) lies in the window, from where a real pointer move lands.
  const pageOrigin = async () => {
    if (origin) return origin;
    const id = await mainWindow();
    await driver.executeScript(`window.__e2ePointer = null;
      window.addEventListener('mousemove', (event) => { window.__e2ePointer = [event.clientX, event.clientY]; }, true);`);
    await xdotool(display, ['mousemove', '--window', id, '--sync', '30', '30']);
    await xdotool(display, ['mousemove', '--window', id, '--sync', '40', '40']);
    const seen = await waitFor(() => driver.executeScript('return window.__e2ePointer'), { what: 'a real pointer move in the page' });
    origin = [40 - seen[0], 40 - seen[1]];
    return origin;
  };

  const focus = async () => {
    const id = await mainWindow();
    if ((await xdotool(display, ['getwindowfocus']).catch(() => '')) !== String(Number(id))) {
      await xdotool(display, ['windowfocus', '--sync', id]);
    }
  };

  return {
    mainWindow,
    focus,
    // Moves the X input focus to another application's window and back, as a user switching
    // windows does (GTK takes no notice of the focus going to the root window). The other window
    // is xev's, at the screen's far corner, made on first use.
    refocus: async () => {
      if (!other) {
        const child = spawn('xev', ['-display', display, '-geometry', '20x20+1250+990'], { stdio: 'ignore' });
        other = { child };
        other.id = await waitFor(
          async () => (await x11Windows(display)).find((window) => window.name === 'Event Tester')?.id,
          { what: "the other application's window" },
        );
      }
      await xdotool(display, ['windowfocus', '--sync', other.id]);
      await xdotool(display, ['windowfocus', '--sync', await mainWindow()]);
    },
    stopInput: () => stopProcess(other?.child),
    // Key presses as X keysym names, one after the other ("Escape", "shift+Tab", "Return").
    key: async (...keys) => {
      await focus();
      await xdotool(display, ['key', '--clearmodifiers', '--delay', '50', ...keys]);
    },
    // A real click at the centre of the element, once the element lies there on top and has
    // stopped moving (dialogs scale in); the pointer then rests at the window's top left corner,
    // away from the buttons and notifications. button: the pointer button (1, or 3 for a right-click).
    click: async (element, { button = 1 } = {}) => {
      const [left, top] = await pageOrigin();
      let last;
      const point = await waitFor(
        async () => {
          const found = await driver.executeScript(
            `const element = arguments[0];
             element.scrollIntoView({ block: 'center', inline: 'center' });
             const box = element.getBoundingClientRect();
             const x = box.left + box.width / 2;
             const y = box.top + box.height / 2;
             const hit = document.elementFromPoint(x, y);
             if (hit === null || !(hit === element || element.contains(hit))) {
               return { problem: 'another element is on top: ' + (hit === null ? 'none' : hit.outerHTML.slice(0, 300)) };
             }
             if (hit.closest('button:disabled, [data-disabled], [data-loading]')) return { problem: 'the element is disabled' };
             return { x: Math.round(x), y: Math.round(y) };`,
            element,
          );
          const steady = last && found.x === last.x && found.y === last.y;
          last = found;
          if (found.problem) throw new Error(found.problem);
          return steady && found;
        },
        { timeoutMs: 5_000, intervalMs: 60, what: 'the element on top and still' },
      ).catch((error) => {
        throw new Error(`cannot click: ${error.message}`);
      });
      const id = await mainWindow();
      await xdotool(display, ['mousemove', '--window', id, '--sync', String(left + point.x), String(top + point.y), 'click', String(button)]);
      await xdotool(display, ['mousemove', '--window', id, '--sync', String(left + 1), String(top + 1)]);
    },
  };
}
