// The main window stays on the application origin, which is served from memory, and its command
// bridge carries JSON and byte payloads both ways.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { startLauncher, waitFor } from './harness.mjs';

// A page of another origin on 127.0.0.1 that records every request it gets.
function startForeignServer() {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end('<!doctype html><title>foreign</title>');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const url = `http://127.0.0.1:${server.address().port}/`;
      resolve({ url, requests, close: () => new Promise((done) => server.close(done)) });
    });
  });
}

// Long enough for WebKit to have started a load it was allowed to start.
const SETTLE_MS = 1500;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let launcher;
let foreign;

before(async () => {
  foreign = await startForeignServer();
  launcher = await startLauncher();
  await waitFor(() => launcher.driver.executeScript('return document.readyState === "complete"'), {
    what: 'page loaded',
  });
});

after(async () => {
  await launcher?.stop();
  await foreign?.close();
});

test('embedded files are served with their types, unknown paths with the page, and no policy header', async () => {
  const answer = await launcher.settle(`
    const describe = async (url) => {
      const response = await fetch(url);
      const body = await response.text();
      return { status: response.status, type: response.headers.get('content-type'),
               csp: response.headers.get('content-security-policy'), length: body.length,
               page: body.includes('<div id="root">') };
    };
    return {
      script: await describe(document.querySelector('script[type="module"]').src),
      root: await describe('/'),
      missing: await describe('/assets/index-00000000.js'),
      deep: await describe('/some/deep/link/'),
    };`);
  assert.ok(answer.ok, JSON.stringify(answer));
  const { script, root, missing, deep } = answer.ok;
  assert.equal(script.status, 200);
  assert.equal(script.type, 'text/javascript');
  assert.ok(script.length > 1000 && !script.page);
  for (const page of [root, missing, deep]) {
    assert.equal(page.status, 200);
    assert.equal(page.type, 'text/html');
    assert.equal(page.page, true);
    assert.equal(page.csp, null);
  }
});

test('the main window refuses to navigate to another origin', async () => {
  await launcher.driver.executeScript('location.href = arguments[0]', foreign.url);
  await pause(SETTLE_MS);
  assert.equal(await launcher.driver.executeScript('return location.href'), 'app://localhost/');
  assert.deepEqual(foreign.requests, []);
});

test('frames of another origin and new windows are refused', async () => {
  const opened = await launcher.driver.executeScript(`
    const frame = document.createElement('iframe');
    frame.src = arguments[0] + 'frame';
    document.body.appendChild(frame);
    return window.open(arguments[0] + 'popup') === null;`,
    foreign.url);
  await pause(SETTLE_MS);
  assert.equal(opened, true);
  assert.deepEqual(foreign.requests, []);
  const titled = (await launcher.x11Windows()).filter((window) => window.name !== '' && window.width > 1);
  assert.deepEqual(titled.map((window) => window.name), ['Vorlenix Launcher Alpha']);
});

test('bridge calls carry JSON results, JSON error texts and byte payloads', async () => {
  const installed = await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('is_installed', { appId: 'not-there' });");
  assert.deepEqual(installed, { ok: false });

  const wrongType = await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('is_installed', { appId: 5 });");
  assert.deepEqual(wrongType, {
    err: JSON.stringify('invalid args `appId` for command `is_installed`: invalid type: integer `5`, expected a string'),
  });

  const bytes = await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('is_installed', new Uint8Array([1, 2, 3]));");
  assert.deepEqual(bytes, {
    err: JSON.stringify(
      'invalid args `appId` for command `is_installed`: command is_installed expected a value for key appId but the IPC call used a bytes payload',
    ),
  });

  const caseDiffers = await launcher.settle("return window.__VORLENIX_BRIDGE__.invoke('IS_INSTALLED', { appId: 'x' });");
  assert.deepEqual(caseDiffers, { err: '"Command IS_INSTALLED not found"' });
});

test('a listener gets the events dispatched to the page until it is released', async () => {
  // The shell delivers events through the page's dispatcher; drive it as the shell does.
  const answer = await launcher.settle(`
    const seen = [];
    const release = await window.__VORLENIX_BRIDGE__.listen('vorlenix-launcher://signed-in', (payload) => seen.push(payload));
    window.__VORLENIX_EMIT__('vorlenix-launcher://signed-in', 'null');
    window.__VORLENIX_EMIT__('vorlenix-launcher://other', '1');
    release();
    window.__VORLENIX_EMIT__('vorlenix-launcher://signed-in', '2');
    return seen;`);
  assert.deepEqual(answer, { ok: [null] });
});
