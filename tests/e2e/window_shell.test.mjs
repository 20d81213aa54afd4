// The window shell in the real window, with real X input: progress events of an install of many
// small files reach the page's handler once each, in order, with none lost though the shell carries
// them in batches; and the window shows no browser menu for a right-click, Shift+F10 or the Menu key
// (a build with the web inspector shows the inspector's one entry for a right-click).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeService } from './fake_service.mjs';
import { buildSettings, catalogueApplication, loopbackProblem, patterned, startBucket } from './fixtures.mjs';
import { startLauncher, waitFor } from './harness.mjs';

const NAME = 'Vorlenix Burst';
const FILES = 200;

const settings = await buildSettings();
const skip = loopbackProblem(settings);
// Builds with the web inspector (the demo's) keep one entry of the menu: the inspector's.
const inspector = await (async () => {
  const buildDir = process.env.VORLENIX_E2E_BUILD_DIR ?? path.resolve(path.dirname(process.env.VORLENIX_LAUNCHER ?? '.'), '..');
  const cache = await readFile(path.join(buildDir, 'CMakeCache.txt'), 'utf8').catch(() => '');
  return /^VORLENIX_WEB_INSPECTOR:BOOL=ON$/m.test(cache);
})();

let bucket;
let service;
let launcher;
let app;
const published = new Map();  // object key -> size

before(async () => {
  if (skip) return;
  bucket = await startBucket(settings);
  service = await startFakeService(settings.serviceBase);
  // The catalogue lists an application by its icon's folder.
  const icon = await readFile(new URL('../../icons/128x128@2x.png', import.meta.url));
  app = catalogueApplication(settings, { displayName: NAME, icon });
  const files = { [`${NAME}.exe`]: '#!/bin/sh\n' };
  // Small files of one event each, and large ones whose many events come in quick succession.
  for (let at = 0; at < FILES; at += 1) files[`data/${String(at).padStart(3, '0')}.bin`] = patterned(1 + ((at * 7919) % 96) * 1024, at);
  for (let at = 0; at < 4; at += 1) files[`large/${at}.bin`] = patterned(6 * 1024 * 1024 + at, 100 + at);
  const asset = patterned(200 * 1024, 9);
  await app.publish(bucket, '1.0.0', files, asset);
  const root = `applications/${app.id}/${settings.targetTriple}/1.0.0`;
  for (const [relative, bytes] of Object.entries(files)) published.set(`${root}/app/${relative}`, Buffer.from(bytes).length);
  published.set(`${root}/assets/${settings.assetObjectName}`, asset.length);
  launcher = await startLauncher({ env: { AWS_ENDPOINT_URL_S3: bucket.endpoint } });
  await waitFor(() => launcher.driver.executeScript('return document.querySelector("h1") !== null'), { what: 'front end rendered' });
});

after(async () => {
  await launcher?.stop();
  await service?.close?.();
  await bucket?.stop();
});

async function visible(xpath, timeoutMs = 30_000) {
  return waitFor(
    async () => {
      for (const element of await launcher.driver.findElements({ xpath })) {
        if (await element.isDisplayed()) return element;
      }
      return undefined;
    },
    { what: xpath, timeoutMs },
  );
}

// The windows of the X server that are mapped and viewable: a context menu is a window of its own.
function viewableWindows(display) {
  const run = (args) =>
    new Promise((resolve, reject) =>
      execFile('xwininfo', args, { env: { PATH: process.env.PATH, DISPLAY: display }, timeout: 10_000 }, (error, stdout) =>
        error ? reject(error) : resolve(stdout),
      ),
    );
  return (async () => {
    const ids = [...(await run(['-root', '-children'])).matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((match) => match[1]);
    const found = [];
    for (const id of ids) {
      const info = await run(['-id', id]).catch(() => '');
      if (/Map State: IsViewable/.test(info)) found.push(`${id} ${/Width: (\d+)/.exec(info)[1]}x${/Height: (\d+)/.exec(info)[1]}`);
    }
    return found.sort();
  })();
}

test('no menu opens for a right-click, Shift+F10 or the Menu key', { skip }, async () => {
  const quiet = await viewableWindows(launcher.display);
  assert.equal(quiet.length, 1, `only the main window: ${quiet}`);
  const heading = await launcher.driver.findElement({ css: 'h1' });
  const tries = [
    ['a right-click on the heading', () => launcher.click(heading, { button: 3 }), inspector],
    ['Shift+F10', () => launcher.key('shift+F10'), false],
    ['the Menu key', () => launcher.key('Menu'), false],
  ];
  for (const [what, act, menu] of tries) {
    await act();
    await new Promise((resolve) => setTimeout(resolve, 700));
    const shown = await viewableWindows(launcher.display);
    if (menu) {
      // One menu of one entry (a text menu has six or more).
      const opened = shown.filter((window) => !quiet.includes(window));
      assert.equal(opened.length, 1, `after ${what}: ${shown}`);
      assert.ok(Number(/x(\d+)$/.exec(opened[0])[1]) < 100, `after ${what}: a menu of one entry, not ${opened[0]}`);
    } else {
      assert.deepEqual(shown, quiet, `after ${what}`);
    }
    await launcher.key('Escape');
    await waitFor(async () => (await viewableWindows(launcher.display)).length === quiet.length, { what: `no menu after ${what} and Escape` });
  }
});

test('every progress event of a burst reaches the handler once, in order', { skip }, async (t) => {
  await launcher.click(await visible("//button[normalize-space(.)='開く']"));
  const install = await visible("//section[@role='dialog']//button[normalize-space(.)='インストール']");
  // A second listener beside the progress dialog's: what it is handed, and in how many of the page's
  // tasks (a task ends where a microtask queued in it runs).
  await launcher.driver.executeScript(
    `const seen = window.__e2eEvents = { payloads: [], tasks: 0 };
     let inTask = false;
     window.__VORLENIX_BRIDGE__.listen(arguments[0], (payload) => {
       seen.payloads.push(payload);
       if (!inTask) { inTask = true; seen.tasks += 1; queueMicrotask(() => { inTask = false; }); }
     });`,
    `vorlenix-launcher://install-progress/${app.id}`,
  );
  await launcher.click(install);
  await visible("//section[@role='dialog']//button[normalize-space(.)='起動']", 120_000);
  const { payloads, tasks } = await launcher.driver.executeScript('return window.__e2eEvents');

  const byFile = new Map();
  for (const payload of payloads) {
    assert.deepEqual(Object.keys(payload).sort(), ['current', 'file', 'total']);
    if (!byFile.has(payload.file)) byFile.set(payload.file, []);
    byFile.get(payload.file).push(payload);
  }
  assert.deepEqual([...byFile.keys()].sort(), [...published.keys()].sort());
  for (const [file, events] of byFile) {
    const size = published.get(file);
    const currents = events.map((event) => event.current);
    assert.ok(events.every((event) => event.total === size), `${file}: totals ${events.map((event) => event.total)}`);
    assert.ok(currents.every((current, at) => at === 0 || current > currents[at - 1]), `${file}: ${currents}`);
    assert.equal(currents.at(-1), size, `${file}: the last event is the whole file`);
  }
  // Carried together: the events of the large files follow each other within a frame, so fewer of
  // the page's tasks than events (one script per event made as many tasks as events).
  t.diagnostic(`${payloads.length} events in ${tasks} tasks`);
  assert.ok(tasks < payloads.length, `${payloads.length} events in ${tasks} tasks`);
});
