// A private session bus, and on it an unlocked keyring serving the Secret Service, so that no test
// and no demo touches the user's own keyring. The end-to-end tests and the demo import it; the C++
// tests run it as a program:
//
//   node tests/support/keyring.mjs --folder DIR
//
// prints the bus address as its first line once the keyring owns org.freedesktop.secrets, and
// stops both daemons when its standard input ends or on SIGTERM / SIGINT.
import { execFile } from 'node:child_process';
import { access, copyFile, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { exited, firstLine, processGroup, startProcess, START_TIMEOUT_MS, waitFor } from './processes.mjs';

const KEYRING_PASSWORD = 'test-keyring-password';
const SOCKET_PATH_LIMIT = 100;

// A session bus without service activation (except from serviceDir when given), so that nothing
// but the keyring started here can own the Secret Service name on it.
export function busConfig(socket, serviceDir) {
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

// A dbus-daemon with the given configuration argument, once it has printed its address.
// Resolves with { address, stop }.
async function startBus(configArg, env) {
  let address;
  const bus = await startProcess('dbus-daemon', [configArg, '--nofork', '--nopidfile', '--print-address=1'], {
    env,
    what: 'dbus-daemon',
    ready: async (child) => {
      address = await firstLine(child, { what: 'dbus-daemon' });
    },
  });
  return { address, stop: bus.stop };
}

// A session bus with the system's session configuration (service activation included).
export function startSessionBus(env) {
  return startBus('--session', env);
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

// HOME and the XDG folders below folder, so the daemons keep their files there.
async function scratchEnvironment(folder) {
  const dirs = { HOME: 'home', XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_CACHE_HOME: 'cache', XDG_RUNTIME_DIR: 'run' };
  const env = { PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin' };
  for (const [name, sub] of Object.entries(dirs)) {
    env[name] = path.join(folder, sub);
    await mkdir(env[name], { recursive: true, mode: 0o700 });
  }
  return env;
}

/**
 * Starts the bus (its configuration and socket in folder) and gnome-keyring-daemon on it (secrets
 * only, unlocked). env is the daemons' environment, holding HOME and the XDG folders where the
 * keyring keeps its files (default: folders below folder). With accessibilityBus the bus may also
 * start the accessibility bus on demand, as a desktop's session bus does: GTK and WebKit look for
 * it there, and without one WebKit's sandboxed web process warns at every start.
 * Resolves with { address, stop } once the keyring owns org.freedesktop.secrets.
 */
export async function startKeyring(folder, { env, accessibilityBus = false, password = KEYRING_PASSWORD } = {}) {
  await mkdir(folder, { recursive: true, mode: 0o700 });
  const socket = path.join(folder, 'bus');
  if (socket.length > SOCKET_PATH_LIMIT) throw new Error(`folder too deep for a bus socket: ${socket}`);
  const daemonEnv = env ?? (await scratchEnvironment(folder));
  const service = accessibilityBus ? await accessibilityBusService() : undefined;
  const serviceDir = service && path.join(folder, 'services');
  if (service) {
    await mkdir(serviceDir, { recursive: true, mode: 0o700 });
    await copyFile(service, path.join(serviceDir, path.basename(service)));
  }
  const config = path.join(folder, 'bus.conf');
  await writeFile(config, busConfig(socket, serviceDir));

  const started = processGroup();
  try {
    const bus = await startBus(`--config-file=${config}`, daemonEnv);
    started.add(bus.stop);
    const keyring = await startProcess('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      env: { ...daemonEnv, DBUS_SESSION_BUS_ADDRESS: bus.address },
      stdio: ['pipe', 'ignore', 'pipe'],
      what: 'gnome-keyring-daemon',
      ready: async (child) => {
        // --unlock reads the login keyring's password from standard input up to its end.
        child.stdin.end(password);
        await waitFor(
          async () => {
            if (exited(child)) throw new Error(`gnome-keyring-daemon ended at start (${child.exitCode ?? child.signalCode})`);
            return secretsOwned(bus.address);
          },
          { timeoutMs: START_TIMEOUT_MS, intervalMs: 50, what: 'gnome-keyring-daemon owning org.freedesktop.secrets' },
        );
      },
    });
    started.add(keyring.stop);
    return { address: bus.address, stop: started.stopAll };
  } catch (error) {
    await started.stopAll();
    throw error;
  }
}

async function main() {
  const { values } = parseArgs({ options: { folder: { type: 'string' } } });
  if (!values.folder) throw new Error('usage: keyring.mjs --folder DIR');
  const keyring = await startKeyring(path.resolve(values.folder));
  let stopping;
  const shutdown = () => {
    stopping ??= keyring.stop().then(() => process.exit(0));
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  process.stdin.on('end', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
  process.stdout.write(`${keyring.address}\n`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(`keyring: ${error.message}`);
    process.exit(1);
  });
}
