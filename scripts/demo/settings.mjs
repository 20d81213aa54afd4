// The demo's settings come from the demo build's CMake cache, so the bucket, the key layout, the
// asset object name and the two loopback ports are written down once (CMakeLists.txt and the
// demo preset in CMakePresets.json).
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// scripts/demo.sh passes its build and demo folders on (tests run the demo in folders of their own).
export const DEMO_BUILD_DIR = path.resolve(REPO_ROOT, process.env.VORLENIX_DEMO_BUILD || path.join('build', 'demo'));
export const DEMO_DATA_DIR = path.resolve(REPO_ROOT, process.env.VORLENIX_DEMO_DATA || 'demo-data');

const NAMES = {
  VORLENIX_DELIVERY_BUCKET: 'bucket',
  VORLENIX_TARGET_TRIPLE: 'targetTriple',
  VORLENIX_CATALOGUE_APP_ID: 'appId',
  VORLENIX_ASSET_OBJECT_NAME: 'assetObjectName',
  VORLENIX_SERVICE_BASE: 'serviceBase',
  VORLENIX_CALLBACK_URL: 'callbackUrl',
  VORLENIX_ICON_BASE_URL: 'iconBaseUrl',
};

function loopbackPort(text, what) {
  const url = new URL(text);
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || url.port === '') {
    throw new Error(`${what} of the demo build must be http://127.0.0.1:<port>/..., got ${text}`);
  }
  return Number(url.port);
}

export function readBuildSettings(buildDir = DEMO_BUILD_DIR) {
  const cacheFile = path.join(buildDir, 'CMakeCache.txt');
  let text;
  try {
    text = readFileSync(cacheFile, 'utf8');
  } catch (error) {
    throw new Error(`cannot read ${cacheFile} (configure the demo build first: cmake --preset demo): ${error.message}`);
  }
  const settings = {};
  for (const line of text.split('\n')) {
    const match = /^(VORLENIX_[A-Z_]+):[A-Z]+=(.*)$/.exec(line);
    if (match && NAMES[match[1]]) settings[NAMES[match[1]]] = match[2];
  }
  for (const [cacheName, key] of Object.entries(NAMES)) {
    if (settings[key] === undefined) throw new Error(`${cacheFile} has no ${cacheName}`);
  }
  // The front end loads icons path-style from the bucket: http://127.0.0.1:<port>/<bucket>/.
  const iconBase = new URL(settings.iconBaseUrl);
  if (iconBase.pathname !== `/${settings.bucket}/`) {
    throw new Error(`the demo's icon base URL must name the bucket path-style: ${settings.iconBaseUrl}`);
  }
  settings.bucketPort = loopbackPort(settings.iconBaseUrl, 'VORLENIX_ICON_BASE_URL');
  settings.bucketEndpoint = `http://127.0.0.1:${settings.bucketPort}`;
  settings.servicePort = loopbackPort(settings.serviceBase, 'VORLENIX_SERVICE_BASE');
  if (loopbackPort(settings.callbackUrl, 'VORLENIX_CALLBACK_URL') !== settings.servicePort) {
    throw new Error('the callback page must be served by the demo service');
  }
  settings.appPrefix = `applications/${settings.appId}/${settings.targetTriple}/`;
  return settings;
}
