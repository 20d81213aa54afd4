// Long texts in the real window at its smallest size: an application with a 120-character name
// and a 61-character version. The name and the version wrap, and every button of the card and of
// the detail (not installed and installed) lies inside the window, on top and not clipped by a
// scrolling box, with no horizontal scroll bar anywhere. The clicks are real X input.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeService } from './fake_service.mjs';
import { REPORTING_PROGRAM, buildSettings, catalogueApplication, loopbackProblem, patterned, startBucket } from './fixtures.mjs';
import { startLauncher, waitFor } from './harness.mjs';

const ARTIFACTS = process.env.VORLENIX_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');
// One word with no place to break, which only wrapping anywhere can fold.
const NAME = `Vorlenix${'W'.repeat(112)}`;
const VERSION = `1.0.0-${'b'.repeat(55)}`;
// The main window's smallest size (the shell's size request).
const MIN_SIZE = { width: 640, height: 480 };

const settings = await buildSettings();
const skip = loopbackProblem(settings);

let bucket;
let service;
let launcher;

const DETAIL = '//*[contains(@class, "mantine-Modal-content")][.//h1]';
const CARD = '//*[contains(@class, "mantine-Card-root")]';
const buttonIn = (scope, label) => `${scope}//button[normalize-space(.)="${label}"]`;

function resizeWindow({ width, height }) {
  return launcher.x11Windows().then(
    (windows) =>
      new Promise((resolve, reject) => {
        const main = windows.find((window) => window.name === 'Vorlenix Launcher Alpha' && window.width > 1);
        execFile('xdotool', ['windowsize', '--sync', main.id, String(width), String(height)], { env: { ...process.env, DISPLAY: launcher.display }, timeout: 10_000 }, (error) =>
          error ? reject(error) : resolve(),
        );
      }),
  );
}

// Where each button of the scope lies, and what keeps it from being seen: outside the window,
// under another element at its centre or a corner, cut by a box that clips its content, or with
// its label cut. Also every box that scrolls sideways, and whether the scope's texts wrapped.
const LAYOUT = `
  const scope = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
  if (scope === null) return null;
  const buttons = [...scope.querySelectorAll('button')];
  // The boxes that cut off part of the element (those that clip or scroll their content), by more
  // than the rounding of a box that is scaling in.
  const clippedBy = (element) => {
    const box = element.getBoundingClientRect();
    const boxes = [];
    for (let parent = element.parentElement; parent !== null; parent = parent.parentElement) {
      const style = getComputedStyle(parent);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const clip = parent.getBoundingClientRect();
      if (box.left < clip.left - 1 || box.top < clip.top - 1 || box.right > clip.right + 1 || box.bottom > clip.bottom + 1) {
        boxes.push('clipped by ' + parent.className.split(' ')[0]);
      }
    }
    return boxes;
  };
  const report = buttons.map((button) => {
    const box = button.getBoundingClientRect();
    const problems = [];
    if (box.width === 0 || box.height === 0) problems.push('no size');
    if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) problems.push('outside the window');
    // The centre and the middle of each edge (a rounded corner is not the button's).
    const [x, y] = [box.left + box.width / 2, box.top + box.height / 2];
    const points = [[x, y], [box.left + 2, y], [box.right - 2, y], [x, box.top + 2], [x, box.bottom - 2]];
    for (const [x, y] of points) {
      const hit = document.elementFromPoint(x, y);
      if (hit === null || !button.contains(hit)) { problems.push('covered at ' + Math.round(x) + ',' + Math.round(y) + ' by ' + (hit?.className || hit?.tagName)); break; }
    }
    problems.push(...clippedBy(button));
    const label = button.querySelector('.mantine-Button-label') ?? button;
    if (label.scrollWidth > label.clientWidth) problems.push('label cut');
    return { label: button.textContent.trim() || 'close', problems };
  });
  const sideways = [document.scrollingElement, ...document.querySelectorAll('*')]
    .filter((element) => element !== null && element.scrollWidth > element.clientWidth + 1)
    .filter((element) => element === document.scrollingElement ? getComputedStyle(document.body).overflowX !== 'hidden'
                                                              : ['auto', 'scroll'].includes(getComputedStyle(element).overflowX))
    .map((element) => element.className || element.tagName);
  const lineHeight = (element) => parseFloat(getComputedStyle(element).lineHeight);
  const find = (selector) => [...scope.querySelectorAll(selector)].find((node) => node.textContent === arguments[1] || node.textContent === arguments[2]);
  const lines = (selector) => {
    const element = find(selector);
    return element ? Math.round(element.getBoundingClientRect().height / lineHeight(element)) : 0;
  };
  const version = find('p');
  const notifications = document.querySelectorAll('.mantine-Notification-root').length;
  return { size: [innerWidth, innerHeight], notifications, buttons: report, sideways, nameLines: lines('h1, h3'), versionLines: lines('p'),
           versionCut: version ? clippedBy(version) : [] };`;

const layout = (scope) => launcher.driver.executeScript(LAYOUT, scope, NAME, VERSION);

// Waits for the scope to show exactly these button labels, each in view ("close": the dialog's
// close button, which has no text). Notifications lie above everything for their 4 s, so the
// check waits for them to have gone.
async function allInView(scope, labels, what) {
  let last;
  try {
    return await waitFor(
      async () => {
        last = await layout(scope);
        return (
          last !== null &&
          last.notifications === 0 &&
          JSON.stringify(last.buttons.map((button) => button.label)) === JSON.stringify(labels) &&
          last.buttons.every((button) => button.problems.length === 0) &&
          last
        );
      },
      { timeoutMs: 15_000, intervalMs: 200, what },
    );
  } catch (error) {
    await launcher.screenshot(path.join(ARTIFACTS, 'long-texts-failed.png')).catch(() => {});
    throw new Error(`${error.message}; the layout was ${JSON.stringify(last)}`);
  }
}

async function press(xpath) {
  const [element] = await launcher.driver.findElements({ xpath });
  assert.ok(element, `nothing at ${xpath}`);
  await launcher.click(element);
}

before(async () => {
  if (skip) return;
  bucket = await startBucket(settings);
  service = await startFakeService(settings.serviceBase);
  const icon = await readFile(new URL('../../icons/128x128@2x.png', import.meta.url));
  const app = catalogueApplication(settings, { displayName: NAME, icon });
  await app.publish(bucket, VERSION, { [`${NAME}.exe`]: REPORTING_PROGRAM, 'data.bin': patterned(64 * 1024, 5) }, patterned(1024, 6));
  launcher = await startLauncher({ env: { AWS_ENDPOINT_URL_S3: bucket.endpoint } });
  await waitFor(() => launcher.driver.executeScript('return document.querySelector(".mantine-Card-root button") !== null'), {
    timeoutMs: 20_000,
    what: 'the catalogue card',
  });
  await resizeWindow(MIN_SIZE);
  await waitFor(() => launcher.driver.executeScript('return innerWidth === arguments[0] && innerHeight === arguments[1]', MIN_SIZE.width, MIN_SIZE.height), {
    what: `the page at ${MIN_SIZE.width}×${MIN_SIZE.height}`,
  });
});

after(async () => {
  await launcher?.stop();
  await service?.close();
  await bucket?.stop();
});

test('the card wraps the long name and keeps "開く" in view', { skip }, async () => {
  const card = await allInView(CARD, ['開く'], 'the card with "開く" in view');
  assert.ok(card.nameLines > 1, `the name wraps: ${card.nameLines} lines`);
  assert.deepEqual(card.sideways, []);
  assert.deepEqual(card.size, [MIN_SIZE.width, MIN_SIZE.height]);
});

test('the detail wraps the name and version and keeps every button in view, before and after the install', { skip }, async () => {
  await press(buttonIn(CARD, '開く'));
  const notInstalled = await allInView(DETAIL, ['close', 'インストール'], 'the not-installed detail in view');
  assert.ok(notInstalled.nameLines > 1, `the name wraps: ${notInstalled.nameLines} lines`);
  assert.ok(notInstalled.versionLines > 1, `the version wraps: ${notInstalled.versionLines} lines`);
  assert.deepEqual(notInstalled.versionCut, [], 'the whole version in view');
  assert.deepEqual(notInstalled.sideways, []);

  await press(buttonIn(DETAIL, 'インストール'));
  const installed = await allInView(DETAIL, ['close', '起動', '更新を確認', 'アンインストール'], 'the installed detail in view');
  assert.ok(installed.versionLines > 1, `the installed version wraps: ${installed.versionLines} lines`);
  assert.deepEqual(installed.versionCut, [], 'the whole version in view');
  assert.deepEqual(installed.sideways, []);
  await launcher.screenshot(path.join(ARTIFACTS, 'long-texts-detail.png'));
});
