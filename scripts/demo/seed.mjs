// Seeds the demo bucket: the catalogue application with two versions, each with the demo program,
// a few data files, two large generated files and its asset object; and a second application that
// the catalogue passes over. Objects already in the bucket with the same SHA-256 are not sent again.
import { createCipheriv, createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { Readable } from 'node:stream';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REQUEST_TIMEOUT_MS = 120_000;
const MiB = 1024 * 1024;

export const DISPLAY_NAME = 'Vorlenix QX Alpha';
export const VERSIONS = ['1.0.0', '1.1.0'];
export const FIRST_LATEST = '1.0.0';
const OTHER_APP = { id: 'vorlenix-sample-tools', display_name: 'Vorlenix Sample Tools', version: '0.3.0' };

// A large file made at seed time from a fixed AES-CTR key stream: the same bytes on every run,
// nothing in the repository, and fast to make again (its digest is taken while it is made).
function generated(label, size) {
  const key = createHash('sha256').update(label).digest().subarray(0, 16);
  return {
    size,
    *chunks() {
      const cipher = createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
      const zeros = Buffer.alloc(4 * MiB);
      for (let left = size; left > 0; left -= zeros.length) {
        yield cipher.update(left >= zeros.length ? zeros : zeros.subarray(0, left));
      }
    },
  };
}

function inMemory(bytes) {
  const buffer = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
  return {
    size: buffer.length,
    *chunks() {
      yield buffer;
    },
  };
}

function sha256Of(content) {
  const hash = createHash('sha256');
  for (const chunk of content.chunks()) hash.update(chunk);
  return hash.digest('hex');
}

function request(endpoint, method, key, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const url = `${endpoint}/${key.split('/').map(encodeURIComponent).join('/')}`;
    const req = http.request(url, { method, headers, timeout: REQUEST_TIMEOUT_MS }, (res) => {
      const parts = [];
      res.on('data', (part) => parts.push(part));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url}: no answer within ${REQUEST_TIMEOUT_MS} ms`)));
    req.on('error', reject);
    if (body) Readable.from(body).pipe(req);
    else req.end();
  });
}

const CONTENT_TYPES = { '.png': 'image/png', '.json': 'application/json', '.txt': 'text/plain; charset=utf-8' };

async function putObject(bucketUrl, key, content, digest) {
  const type = CONTENT_TYPES[path.extname(key)] ?? 'application/octet-stream';
  const head = await request(bucketUrl, 'HEAD', key);
  if (
    head.status === 200 &&
    head.headers['x-amz-meta-sha256'] === digest &&
    head.headers['content-type'] === type &&
    Number(head.headers['content-length']) === content.size
  ) {
    return false;
  }
  const put = await request(bucketUrl, 'PUT', key, {
    headers: { 'Content-Length': String(content.size), 'Content-Type': type, 'x-amz-meta-sha256': digest },
    body: content.chunks(),
  });
  if (put.status !== 200) throw new Error(`PUT ${key}: HTTP ${put.status} ${put.body.toString()}`);
  return true;
}

// The files of one version below its "app/" prefix, by relative path.
async function versionFiles(version, programFile, bigFileMiB) {
  const files = new Map([
    [`${DISPLAY_NAME}.exe`, inMemory(await readFile(programFile))],
    ['readme.txt', inMemory(`${DISPLAY_NAME} ${version}\nA demo application published to the local demo bucket.\n`)],
    ['data/config.json', inMemory(`${JSON.stringify({ version, world: 'data/world.pak', music: 'data/music.pak' }, null, 2)}\n`)],
    // Two large files, downloaded in parallel parts: two progress bars move at once.
    ['data/music.pak', generated(`music.pak ${version}`, (bigFileMiB / 2) * MiB)],
    ['data/world.pak', generated(`world.pak ${version}`, bigFileMiB * MiB)],
  ]);
  if (version !== FIRST_LATEST) {
    files.set('data/whats-new.txt', inMemory(`New in ${version}: the demo shows its version in the window title.\n`));
  }
  return files;
}

async function upload(bucketUrl, prefix, files, log) {
  const entries = [];
  for (const [relative, content] of files) {
    const digest = sha256Of(content);
    const sent = await putObject(bucketUrl, prefix + relative, content, digest);
    if (sent) log(`  put ${prefix}${relative} (${content.size} bytes)`);
    entries.push({ path: relative, sha256: digest, size: content.size });
  }
  return entries;
}

async function currentLatest(bucketUrl, metaKey) {
  const answer = await request(bucketUrl, 'GET', metaKey);
  if (answer.status !== 200) return undefined;
  try {
    return JSON.parse(answer.body.toString()).latest_version;
  } catch {
    return undefined;
  }
}

export function metaKey(settings, id = settings.appId) {
  return `applications/${id}/${settings.targetTriple}/meta.json`;
}

/**
 * Seeds the bucket. programs maps each version to the demo program built for it. The version
 * published as latest stays what it was (a reseed after "publish-1.1.0" keeps 1.1.0), else 1.0.0.
 */
export async function seedBucket({ settings, endpoint, programs, bigFileMiB = 512, log = console.log }) {
  const bucketUrl = `${endpoint}/${settings.bucket}`;
  const versions = [];
  for (const version of VERSIONS) {
    const files = await versionFiles(version, programs[version], bigFileMiB);
    const assets = new Map([
      [settings.assetObjectName, inMemory(`${DISPLAY_NAME} asset pack for ${version}\n`)],
      // Below the assets prefix too, but not the asset object: the launcher does not take it.
      ['not-the-asset-object.txt', inMemory('The launcher installs only the asset object.\n')],
    ]);
    const versionPrefix = `${settings.appPrefix}${version}/`;
    const fileEntries = await upload(bucketUrl, `${versionPrefix}app/`, files, log);
    const assetEntries = await upload(bucketUrl, `${versionPrefix}assets/`, assets, log);
    versions.push({ version, files: fileEntries, assets: assetEntries.slice(0, 1) });
  }

  const key = metaKey(settings);
  const previous = await currentLatest(bucketUrl, key);
  const meta = {
    id: settings.appId,
    display_name: DISPLAY_NAME,
    latest_version: VERSIONS.includes(previous) ? previous : FIRST_LATEST,
    versions,
  };
  const metaText = inMemory(JSON.stringify(meta, null, 2));
  await putObject(bucketUrl, key, metaText, sha256Of(metaText));

  for (const id of [settings.appId, OTHER_APP.id]) {
    const content = inMemory(await readFile(path.join(HERE, 'icons', `${id}.png`)));
    await putObject(bucketUrl, `applications/${id}/icon.png`, content, sha256Of(content));
  }
  const otherMeta = inMemory(
    JSON.stringify({
      id: OTHER_APP.id,
      display_name: OTHER_APP.display_name,
      latest_version: OTHER_APP.version,
      versions: [{ version: OTHER_APP.version, files: [], assets: [] }],
    }),
  );
  await putObject(bucketUrl, metaKey(settings, OTHER_APP.id), otherMeta, sha256Of(otherMeta));
  return meta;
}

/** Publishes version as the latest one of the catalogue application. */
export async function publishVersion({ settings, endpoint, version }) {
  const bucketUrl = `${endpoint}/${settings.bucket}`;
  const key = metaKey(settings);
  const answer = await request(bucketUrl, 'GET', key);
  if (answer.status !== 200) throw new Error(`the demo bucket has no ${key} (HTTP ${answer.status})`);
  const meta = JSON.parse(answer.body.toString());
  if (!meta.versions.some((entry) => entry.version === version)) {
    throw new Error(`version ${version} is not in ${key}`);
  }
  meta.latest_version = version;
  const text = inMemory(JSON.stringify(meta, null, 2));
  await putObject(bucketUrl, key, text, sha256Of(text));
  return meta;
}
