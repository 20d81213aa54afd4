// A private session bus with an unlocked keyring on it, for the demo launcher: the launcher keeps
// the key that protects its session file in the Secret Service, and the demo should neither need
// the user's own keyring nor leave anything in it. Everything lives below one folder of the demo.
import { execFile, spawn } from 'node:child_process';
import { access, copyFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';

const START_TIMEOUT_MS = 10_000;
const STOP_TIMEOUT_MS = 5_000;
const KEYRING_PASSWORD = 'vorlenix-demo-keyring';

// No service activation, except from serviceDir when given: nothing but our keyring can own the
// Secret Service name on this bus.
function busConfig(socket, serviceDir) {
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>${serviceDir ? `\n  <servicedir>${serviceDir}</servicedir>` : ''}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

function firstLine(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon printed no address in time')), START_TIMEOUT_MS);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.slice(0, text.indexOf('\n')).trim());
      }
    });
    child.once('exit', () => reject(new Error('dbus-daemon ended at start')));
  });
}

function secretsOwned(address) {
  return new Promise((resolve) => {
    execFile(
      'dbus-send',
      [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
      { timeout: 3_000 },
      (error, stdout) => resolve(!error && /boolean true/.test(stdout)),
    );
  });
}

// The system's activation file of the accessibility bus (at-spi2-core), if there is one.
async function accessibilityBusService() {
  const dataDirs = (process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share').split(':');
  for (const dir of dataDirs.filter(Boolean)) {
    const file = path.join(dir, 'dbus-1', 'services', 'org.a11y.Bus.service');
    if (await access(file).then(() => true, () => false)) return file;
  }
  return undefined;
}

/**
 * Starts the bus and the keyring below folder. With accessibilityBus, the bus may also start the
 * accessibility bus on demand, as a desktop's session bus does: GTK and WebKit look for it there,
 * and without one WebKit's sandboxed web process warns "Can't connect to a11y bus" at every start.
 * Resolves with { address, stop }.
 */
export async function startKeyring(folder, { accessibilityBus = false } = {}) {
  const dirs = Object.fromEntries(['home', 'data', 'config', 'cache', 'run', 'services'].map((name) => [name, path.join(folder, name)]));
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true, mode: 0o700 });
  const service = accessibilityBus ? await accessibilityBusService() : undefined;
  if (service) await copyFile(service, path.join(dirs.services, path.basename(service)));
  await writeFile(path.join(folder, 'bus.conf'), busConfig(path.join(dirs.run, 'bus'), service && dirs.services));
  const env = {
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.run,
  };
  const started = [];
  const stop = async () => {
    for (const child of started.reverse()) await stopChild(child);
  };
  try {
    const bus = spawn('dbus-daemon', [`--config-file=${path.join(folder, 'bus.conf')}`, '--nofork', '--nopidfile', '--print-address=1'], {
      env,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    started.push(bus);
    const address = await firstLine(bus);

    const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    started.push(keyring);
    // --unlock reads the login keyring's password from standard input up to its end.
    keyring.stdin.end(KEYRING_PASSWORD);
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(await secretsOwned(address))) {
      if (keyring.exitCode !== null) throw new Error('gnome-keyring-daemon ended at start');
      if (Date.now() > deadline) throw new Error('the keyring did not appear on the private bus in time');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return { address, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
