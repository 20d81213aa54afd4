// Starts what the demo launcher talks to: the demo bucket (seeded), the demo web service and, when
// asked, a private keyring. Run as a program it keeps them up until SIGTERM or SIGINT:
//
//   node scripts/demo/peers.mjs --ready-file FILE [--mib-per-second 64] [--big-file-mib 512]
//
// and writes FILE once everything is up, with the variables the launcher needs (NAME=value lines).
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { startKeyring } from '../../tests/support/keyring.mjs';

import { startBucket } from './bucket.mjs';
import { ensurePortFree } from './ports.mjs';
import { seedBucket, VERSIONS } from './seed.mjs';
import { startService } from './service.mjs';
import { DEMO_BUILD_DIR, DEMO_DATA_DIR, readBuildSettings } from './settings.mjs';

const prefixed = (name) => (line) => console.log(`[${name}] ${line}`);

/**
 * Starts the peers. Options: buildDir (its CMake cache holds the settings, its demo-app folder the
 * demo programs), dataDir (the demo folder), keyring, accessibilityBus (the keyring's bus starts
 * an accessibility bus on demand), mibPerSecond (rate of object bodies), bigFileMiB,
 * onBucketRequest. Resolves with { settings, env, stop }.
 */
export async function startDemoPeers(options = {}) {
  const buildDir = options.buildDir ?? DEMO_BUILD_DIR;
  const dataDir = options.dataDir ?? DEMO_DATA_DIR;
  const settings = readBuildSettings(buildDir);
  // Both ports before anything starts: the first start seeds for a while before the service starts.
  await ensurePortFree(settings.bucketPort, 'the demo bucket');
  await ensurePortFree(settings.servicePort, 'the demo service');
  const stops = [];
  const stop = async () => {
    for (const close of stops.reverse()) await close().catch(() => {});
    stops.length = 0;
  };
  try {
    const bucket = await startBucket({
      port: settings.bucketPort,
      directory: path.join(dataDir, 'bucket'),
      bucket: settings.bucket,
      mibPerSecond: options.mibPerSecond ?? 0,
      onRequest: options.onBucketRequest,
    });
    stops.push(bucket.close);
    const programs = Object.fromEntries(
      VERSIONS.map((version) => [version, path.join(buildDir, 'demo-app', version, 'demo-app')]),
    );
    const meta = await seedBucket({
      settings,
      endpoint: bucket.endpoint,
      programs,
      bigFileMiB: options.bigFileMiB,
      log: prefixed('demo bucket'),
    });
    prefixed('demo bucket')(`${bucket.endpoint}/${settings.bucket}: ${settings.appId}, latest version ${meta.latest_version}`);

    const service = await startService({
      port: settings.servicePort,
      callbackUrl: settings.callbackUrl,
      log: options.serviceLog ?? prefixed('demo service'),
    });
    stops.push(service.close);
    prefixed('demo service')(`${service.url}`);

    const env = { AWS_ENDPOINT_URL_S3: bucket.endpoint };
    if (options.keyring) {
      const keyring = await startKeyring(path.join(dataDir, 'keyring'), {
        accessibilityBus: options.accessibilityBus,
        password: 'vorlenix-demo-keyring',
      });
      stops.push(keyring.stop);
      env.DBUS_SESSION_BUS_ADDRESS = keyring.address;
    }
    return { settings, env, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

async function main() {
  const { values } = parseArgs({
    options: {
      'ready-file': { type: 'string' },
      'mib-per-second': { type: 'string', default: '64' },
      'big-file-mib': { type: 'string', default: '512' },
    },
  });
  const peers = await startDemoPeers({
    keyring: true,
    accessibilityBus: true,
    mibPerSecond: Number(values['mib-per-second']),
    bigFileMiB: Number(values['big-file-mib']),
  });
  let stopping;
  const shutdown = () => {
    stopping ??= peers.stop().then(() => process.exit(0));
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  if (values['ready-file']) {
    const lines = Object.entries(peers.env).map(([name, value]) => `${name}=${value}\n`);
    await writeFile(values['ready-file'], lines.join(''));
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(`demo peers: ${error.message}`);
    process.exit(1);
  });
}
