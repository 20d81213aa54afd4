// Peers and data of the end-to-end tests that drive whole flows: the build's settings, the
// delivery bucket (s3rver on the port of the build's icon endpoint), a throttling front of that
// bucket for the launcher's own requests, and the published catalogue application.
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { exited, startProcess, waitFor } from '../support/processes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const S3RVER = path.resolve(HERE, '../support/node_modules/s3rver/bin/s3rver.js');
const REQUEST_TIMEOUT_MS = 10_000;

// The build-time settings of the build under test, from its CMake cache.
export async function buildSettings() {
  const buildDir =
    process.env.VORLENIX_E2E_BUILD_DIR ??
    (process.env.VORLENIX_LAUNCHER ? path.resolve(path.dirname(process.env.VORLENIX_LAUNCHER), '..') : undefined);
  if (!buildDir) throw new Error('no build folder: set VORLENIX_E2E_BUILD_DIR or VORLENIX_LAUNCHER');
  const cache = await readFile(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const value = (name) => {
    const match = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache);
    if (!match) throw new Error(`${name} is not in ${buildDir}/CMakeCache.txt`);
    return match[1];
  };
  return {
    serviceBase: value('VORLENIX_SERVICE_BASE'),
    callbackUrl: value('VORLENIX_CALLBACK_URL'),
    iconBaseUrl: value('VORLENIX_ICON_BASE_URL'),
    bucket: value('VORLENIX_DELIVERY_BUCKET'),
    targetTriple: value('VORLENIX_TARGET_TRIPLE'),
    catalogueAppId: value('VORLENIX_CATALOGUE_APP_ID'),
    assetObjectName: value('VORLENIX_ASSET_OBJECT_NAME'),
    bundleIdentifier: value('VORLENIX_BUNDLE_IDENTIFIER'),
  };
}

// Why the flows cannot run against this build, or undefined when they can: both peers must be
// plain HTTP on 127.0.0.1, and the icons must come from the bucket on that host.
export function loopbackProblem(settings) {
  const service = new URL(settings.serviceBase);
  const icons = new URL(settings.iconBaseUrl);
  if (service.protocol !== 'http:' || service.hostname !== '127.0.0.1' || service.port === '') {
    return `SERVICE_BASE ${settings.serviceBase} is not a loopback HTTP address (configure with the debug preset)`;
  }
  if (settings.callbackUrl !== `${settings.serviceBase}/auth-callback`) {
    return `CALLBACK_URL ${settings.callbackUrl} is not on the fake service`;
  }
  if (icons.protocol !== 'http:' || icons.hostname !== '127.0.0.1' || icons.pathname !== `/${settings.bucket}/`) {
    return `ICON_BASE_URL ${settings.iconBaseUrl} is not the loopback bucket`;
  }
  return undefined;
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Bytes that differ from file to file and from place to place, so a mixed-up part shows.
export function patterned(size, seed) {
  const bytes = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i += 1) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

// s3rver on the port of the build's icon endpoint, holding the delivery bucket.
export async function startBucket(settings) {
  const port = Number(new URL(settings.iconBaseUrl).port);
  const parent = process.env.VORLENIX_E2E_SCRATCH ?? os.tmpdir();
  await mkdir(parent, { recursive: true });  // a fresh build tree has no scratch folder yet
  const dir = await mkdtemp(path.join(parent, 's3rver-'));
  if (!existsSync(S3RVER)) throw new Error(`s3rver is not installed: run scripts/setup.sh (${S3RVER})`);
  const s3rver = await startProcess(
    process.execPath,
    ['--openssl-legacy-provider', S3RVER, '-d', dir, '-a', '127.0.0.1', '-p', String(port), '--silent',
      '--configure-bucket', settings.bucket],
    {
      what: 's3rver',
      ready: (child, output) =>
        waitFor(
          () => {
            if (exited(child)) throw new Error('s3rver ended');
            return output().includes(`listening on 127.0.0.1:${port}`);
          },
          { timeoutMs: 20_000, what: `s3rver listening on port ${port}` },
        ),
    },
  ).catch(async (error) => {
    await rm(dir, { recursive: true, force: true });
    throw error;
  });
  const stop = async () => {
    await s3rver.stop();
    await rm(dir, { recursive: true, force: true });
  };

  const endpoint = `http://127.0.0.1:${port}`;
  const objectUrl = (key) =>
    `${endpoint}/${settings.bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
  return {
    endpoint,
    // Unsigned PUT: s3rver takes anonymous writes.
    put: async (key, bytes) => {
      const response = await fetch(objectUrl(key), {
        method: 'PUT',
        body: bytes,
        headers: { 'content-type': 'application/octet-stream' },
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
      });
      if (response.status !== 200) throw new Error(`s3rver PUT ${key} answered ${response.status}`);
    },
    output: s3rver.output,
    stop,
  };
}

// A front of the bucket for the launcher: it passes every request on and sends answers of slowFrom
// bytes or more at a limited rate, so that a download lasts long enough to be watched; hold()
// stops large answers where they are until release(). It records the paths asked and when (epoch
// ms). The rate is shared one of two ways:
//   link 'each'    every large answer at bytesPerSecond on its own, in whole 64 KiB slices at a
//                  fixed pace (the reader sees a steady stream of chunks);
//   link 'shared'  all large answers through one link of bytesPerSecond, which hands out 4 KiB
//                  slices in turn every 20 ms, so that parallel bars move steadily together.
export async function startThrottledFront(target, { bytesPerSecond, slowFrom = 256 * 1024, link = 'each' }) {
  const requests = [];
  let held = false;
  const targetUrl = new URL(target);
  const timers = new Set();

  const paceEach = (answer, response) => {
    const slice = 64 * 1024;
    const pauseMs = Math.max(1, Math.round((slice / bytesPerSecond) * 1000));
    let pending = Buffer.alloc(0);
    let ended = false;
    let timer;
    const pump = () => {
      timer = undefined;
      if (held) {
        timer = setTimeout(pump, pauseMs);
        return;
      }
      if (pending.length > 0) {
        response.write(pending.subarray(0, slice));
        pending = pending.subarray(slice);
      }
      if (pending.length > 0 || !ended) timer = setTimeout(pump, pauseMs);
      else response.end();
    };
    answer.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      if (!timer) timer = setTimeout(pump, pauseMs);
    });
    answer.on('end', () => {
      ended = true;
      if (!timer) timer = setTimeout(pump, 0);
    });
    response.on('close', () => {
      clearTimeout(timer);
      answer.destroy();
    });
  };

  // One slice of the link at a time, taken in turn by the bodies that are being sent.
  const senders = new Set();
  if (link === 'shared') {
    const tick = setInterval(() => {
      if (held || senders.size === 0) return;
      const budget = Math.round((bytesPerSecond * 20) / 1000);
      const share = Math.max(1, Math.floor(budget / senders.size));
      for (const send of [...senders]) send(share);
    }, 20);
    timers.add(tick);
  }
  const paceShared = (answer, response) => {
    const slice = 4 * 1024;
    let pending = Buffer.alloc(0);
    let ended = false;
    const send = (bytes) => {
      while (bytes > 0 && pending.length > 0) {
        const piece = pending.subarray(0, Math.min(slice, bytes));
        response.write(piece);
        pending = pending.subarray(piece.length);
        bytes -= piece.length;
      }
      if (ended && pending.length === 0) {
        senders.delete(send);
        response.end();
      }
    };
    senders.add(send);
    answer.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
    });
    answer.on('end', () => {
      ended = true;
    });
    response.on('close', () => {
      senders.delete(send);
      answer.destroy();
    });
  };
  const pace = link === 'shared' ? paceShared : paceEach;

  const server = http.createServer((request, response) => {
    let asked = request.url;
    try {
      asked = decodeURIComponent(asked);
    } catch {
      // kept as sent
    }
    requests.push({ at: Date.now(), method: request.method, path: asked });
    const upstream = http.request(
      {
        host: targetUrl.hostname,
        port: targetUrl.port,
        method: request.method,
        path: request.url,
        headers: { ...request.headers, host: targetUrl.host },
        timeout: REQUEST_TIMEOUT_MS,
      },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        const length = Number(answer.headers['content-length'] ?? 0);
        if (length < slowFrom) answer.pipe(response);
        else pace(answer, response);
      },
    );
    upstream.on('timeout', () => upstream.destroy(new Error('upstream timed out')));
    upstream.on('error', () => {
      if (!response.headersSent) response.writeHead(502);
      response.end();
    });
    request.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}`,
    requests,
    hold: () => {
      held = true;
    },
    release: () => {
      held = false;
    },
    close: () =>
      new Promise((resolve) => {
        for (const timer of timers) clearInterval(timer);
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// The launcher's data folder in a harness scratch folder.
export const appDataDir = (launcher, settings) => path.join(launcher.scratch, 'data', settings.bundleIdentifier);

// The program of the published application: it writes where it runs and what it was given into
// the home folder of the launcher that started it.
export const LAUNCH_REPORT = 'vorlenix-e2e-launch-report.txt';
export const REPORTING_PROGRAM = `#!/bin/sh
{ echo "cwd=$(pwd)"; echo "assets=$VORLENIX_APP_ASSETS_PATH"; echo END; } > "$HOME/${LAUNCH_REPORT}"
`;

const fileEntry = ([relative, bytes]) => ({ path: relative, sha256: sha256(bytes), size: bytes.length });

// The catalogue application with the icon and the objects of its versions.
export function catalogueApplication(settings, { displayName, icon }) {
  const id = settings.catalogueAppId;
  const root = `applications/${id}/${settings.targetTriple}`;
  const versions = [];
  return {
    id,
    displayName,
    // Uploads one version's files and asset, then the metadata naming it as the latest.
    publish: async (bucket, version, files, assetBytes) => {
      const entries = Object.entries(files).map(([relative, bytes]) => [relative, Buffer.from(bytes)]);
      for (const [relative, bytes] of entries) await bucket.put(`${root}/${version}/app/${relative}`, bytes);
      const asset = Buffer.from(assetBytes);
      await bucket.put(`${root}/${version}/assets/${settings.assetObjectName}`, asset);
      versions.unshift({ version, files: entries.map(fileEntry), assets: [fileEntry([settings.assetObjectName, asset])] });
      if (icon) await bucket.put(`applications/${id}/icon.png`, icon);
      const meta = { id, display_name: displayName, latest_version: version, versions };
      await bucket.put(`${root}/meta.json`, Buffer.from(JSON.stringify(meta)));
    },
  };
}
