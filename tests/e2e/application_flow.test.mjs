// The user's whole path through the catalogue in the real window, with a real pointer and keys,
// against s3rver and the fake web service: the card, the detail, an install with its progress
// dialog, a launch, update checks, an update and an uninstall through the confirmation; then the
// About dialog, and an icon that no longer loads. In every dialog Shift+Tab keeps the focus inside.
// Screenshots of the catalogue, the detail, a progress dialog, About and the icon that did not
// load are kept as artifacts.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeService } from './fake_service.mjs';
import {
  LAUNCH_REPORT,
  REPORTING_PROGRAM,
  appDataDir,
  buildSettings,
  catalogueApplication,
  loopbackProblem,
  patterned,
  startBucket,
  startThrottledFront,
} from './fixtures.mjs';
import { startLauncher, waitFor } from './harness.mjs';

const ARTIFACTS = process.env.VORLENIX_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');
const NAME = 'Vorlenix QX';
const MiB = 1024 * 1024;
// Slow enough that a download of a few MiB stays on screen for a couple of seconds.
const BYTES_PER_SECOND = 3 * MiB;
const ACTION_TIMEOUT_MS = 60_000;

const settings = await buildSettings();
const skip = loopbackProblem(settings);

let bucket;
let front;
let service;
let launcher;
let app;

function versionFiles(seed) {
  return {
    [`${NAME}.exe`]: REPORTING_PROGRAM,
    'data/big.bin': patterned(6 * MiB, seed),
    'data/second.bin': patterned(3 * MiB, seed + 1),
    'readme.txt': `release ${seed}\n`,
  };
}

// What the page has shown since the last reset: notifications and dialog titles in the order they
// appeared, and the most progress bars seen at once.
const RECORDER = `
  window.__e2eSeen = { notifications: [], dialogs: [], bars: 0 };
  const known = new WeakSet();
  new MutationObserver(() => {
    const seen = window.__e2eSeen;
    for (const node of document.querySelectorAll('.mantine-Notification-root')) {
      if (known.has(node)) continue;
      known.add(node);
      seen.notifications.push({
        title: node.querySelector('.mantine-Notification-title')?.textContent ?? null,
        message: node.querySelector('.mantine-Notification-description')?.textContent ?? null,
      });
    }
    for (const node of document.querySelectorAll('.mantine-Modal-title')) {
      if (known.has(node)) continue;
      known.add(node);
      seen.dialogs.push(node.textContent);
    }
    seen.bars = Math.max(seen.bars, document.querySelectorAll('.mantine-Modal-content .mantine-Progress-root').length);
  }).observe(document.body, { childList: true, subtree: true, characterData: true });`;

const resetSeen = () => launcher.driver.executeScript('window.__e2eSeen = { notifications: [], dialogs: [], bars: 0 }');
const seen = () => launcher.driver.executeScript('return window.__e2eSeen');

const DETAIL = `//*[contains(@class, "mantine-Modal-content")][.//h1[normalize-space(.)="${NAME}"]]`;
const CONFIRMATION = '//*[contains(@class, "mantine-Modal-content")][.//*[normalize-space(.)="本当にアンインストールしますか？"]]';
const dialogTitled = (title) =>
  `//*[contains(@class, "mantine-Modal-content")][.//*[contains(@class, "mantine-Modal-title")][normalize-space(.)="${title}"]]`;
const present = async (xpath) => (await launcher.driver.findElements({ xpath })).length > 0;
const buttonIn = (scope, label) => `${scope}//button[normalize-space(.)="${label}"]`;

// Clicks the element at xpath once it exists and nothing lies over it (dialogs fade in).
async function press(xpath) {
  await waitFor(
    async () => {
      const [element] = await launcher.driver.findElements({ xpath });
      if (!element) throw new Error(`nothing at ${xpath}`);
      await launcher.click(element);
      return true;
    },
    { timeoutMs: 10_000, intervalMs: 200, what: `clicking ${xpath}` },
  ).catch(async (error) => {
    await launcher.screenshot(path.join(ARTIFACTS, 'failed-click.png')).catch(() => {});
    throw error;
  });
}

// The detail's texts and button labels (its close button has no label).
function detailState() {
  return launcher.driver.executeScript(
    `const content = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
     if (content === null) return null;
     const texts = [...content.querySelectorAll('.mantine-Text-root')].map((node) => node.textContent);
     const buttons = [...content.querySelectorAll('button')].map((node) => node.textContent.trim()).filter((label) => label !== '');
     const note = [...content.querySelectorAll('.mantine-Text-root')].find((node) => node.textContent === '更新があります');
     return { texts, buttons, noteColour: note ? getComputedStyle(note).color : null };`,
    DETAIL,
  );
}

// A screenshot once dialog transitions (200 ms) have ended and the result has been painted.
async function snapshot(name) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  await launcher.settle('await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));');
  await launcher.screenshot(path.join(ARTIFACTS, name));
}

const INSTALLED_BUTTONS = ['起動', '更新を確認', 'アンインストール'];

// Presses Shift+Tab once more than the dialog has controls; after each press, whether the focus is
// inside the dialog.
async function backTabsStayIn(dialogXpath) {
  const controls = await launcher.driver.executeScript(
    `const dialog = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
     return dialog.querySelectorAll('button:not(:disabled), a[href], input, [tabindex]:not([tabindex="-1"])').length;`,
    dialogXpath,
  );
  const inside = [];
  for (let press = 0; press <= controls; press += 1) {
    await launcher.key('shift+Tab');
    inside.push(
      await launcher.driver.executeScript(
        `const dialog = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
         return dialog !== null && dialog.contains(document.activeElement);`,
        dialogXpath,
      ),
    );
  }
  return inside;
}
const everyPress = (inside) => assert.deepEqual(inside, inside.map(() => true), `focus inside after each Shift+Tab: ${inside}`);

async function waitForDetail(expected, what) {
  let last;
  try {
    return await waitFor(
      async () => {
        last = await detailState();
        return last && JSON.stringify({ texts: last.texts, buttons: last.buttons }) === JSON.stringify(expected) && last;
      },
      { timeoutMs: 15_000, what },
    );
  } catch (error) {
    throw new Error(`${error.message}; the detail showed ${JSON.stringify(last)}`);
  }
}

const notified = (title, message) => async () =>
  (await seen()).notifications.some((n) => n.title === title && n.message === message);

// Runs one install or update from the button press to its success notification, checking that
// its progress dialog showed bars on the way; returns what the page showed meanwhile.
async function runDownloadAction({ button, title, dialog, verb, screenshot }) {
  await resetSeen();
  await press(buttonIn(DETAIL, button));
  const dialogXpath = dialogTitled(dialog);
  await waitFor(() => present(`${dialogXpath}//*[contains(@class, "mantine-Progress-root")]`), {
    timeoutMs: 20_000,
    intervalMs: 50,
    what: `a progress bar in "${dialog}"`,
  });
  // The download is held while the keys go in and the screenshot is taken, so that the dialog is
  // sure to stay open meanwhile. The dialog keeps the user from the detail's other actions:
  // Shift+Tab and Return reach none of them (neither the detail's close button nor
  // "アンインストール").
  front.hold();
  try {
    await launcher.key('shift+Tab');
    await launcher.key('Return');
    await launcher.key('shift+Tab', 'shift+Tab');
    await launcher.key('Return');
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await present(dialogXpath), true, `"${dialog}" still open`);
    assert.equal(await present(DETAIL), true, 'the detail still open');
    assert.equal(await present(CONFIRMATION), false, 'no uninstall confirmation');
    if (screenshot) await snapshot(screenshot);
  } finally {
    front.release();
  }
  await waitFor(notified(title, `${NAME}の${verb}が完了しました`), {
    timeoutMs: ACTION_TIMEOUT_MS,
    what: `the ${verb} success notification`,
  });
  const shown = await seen();
  assert.deepEqual(shown.notifications.slice(0, 2), [
    { title, message: `${NAME}を${verb}しています...` },
    { title, message: `${NAME}の${verb}が完了しました` },
  ]);
  assert.ok(shown.dialogs.includes(dialog), JSON.stringify(shown.dialogs));
  assert.ok(shown.bars >= 1);
  // The dialog has no close button, and it closes once the command has answered.
  await waitFor(async () => !(await present(dialogXpath)), { what: `"${dialog}" closed` });
  return shown;
}

const metaRequests = () => front.requests.filter((r) => r.method === 'GET' && r.path.endsWith('/meta.json')).length;

before(async () => {
  if (skip) return;
  bucket = await startBucket(settings);
  front = await startThrottledFront(bucket.endpoint, { bytesPerSecond: BYTES_PER_SECOND });
  service = await startFakeService(settings.serviceBase);
  const icon = await readFile(new URL('../../icons/128x128@2x.png', import.meta.url));
  app = catalogueApplication(settings, { displayName: NAME, icon });
  await app.publish(bucket, '1.0.0', versionFiles(1), patterned(300 * 1024, 7));
  launcher = await startLauncher({ env: { AWS_ENDPOINT_URL_S3: front.endpoint } });
  await waitFor(() => launcher.driver.executeScript('return document.readyState === "complete" && document.querySelector("h1") !== null'), {
    what: 'front end rendered',
  });
  await launcher.driver.executeScript(RECORDER);
});

after(async () => {
  await launcher?.stop();
  await service?.close();
  await front?.close();
  await bucket?.stop();
});

test('the catalogue shows the application card with its icon, name and "開く"', { skip }, async () => {
  const card = await waitFor(
    () =>
      launcher.driver.executeScript(`
        const card = document.querySelector('.mantine-Card-root');
        const image = card?.querySelector('img');
        if (!card || !image?.complete || image.naturalWidth === 0) return null;
        return { name: card.querySelector('h3')?.textContent, icon: image.src,
                 buttons: [...card.querySelectorAll('button')].map((b) => b.textContent),
                 size: [card.offsetWidth, card.offsetHeight] };`),
    { timeoutMs: 20_000, what: 'the card with its icon loaded' },
  );
  assert.deepEqual(card, {
    name: NAME,
    icon: `${settings.iconBaseUrl}applications/${app.id}/icon.png`,
    buttons: ['開く'],
    size: [256, 360],
  });
  await snapshot('catalogue.png');
});

test('"開く" opens the detail of the application that is not installed, 90 % as wide as the window', { skip }, async () => {
  await press('//*[contains(@class, "mantine-Card-root")]//button[normalize-space(.)="開く"]');
  await waitForDetail({ texts: ['1.0.0'], buttons: ['インストール'] }, 'the not-installed detail');
  await snapshot('detail.png');
  const widths = await launcher.driver.executeScript(
    `const dialog = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
     return [window.innerWidth, dialog.offsetWidth];`,
    DETAIL,
  );
  assert.deepEqual(widths, [800, 720]);
  everyPress(await backTabsStayIn(DETAIL));
});

test('install shows its progress dialog with bars, then the installed view', { skip }, async () => {
  await runDownloadAction({
    button: 'インストール',
    title: 'インストール',
    dialog: 'インストール中...',
    verb: 'インストール',
    screenshot: 'install-progress.png',
  });
  await waitForDetail({ texts: ['1.0.0'], buttons: INSTALLED_BUTTONS }, 'the installed detail');
  await waitFor(() => service.usageLogs.length === 1, { what: 'the install usage log' });
  assert.equal(service.usageLogs[0].productId, app.id);
  assert.equal(service.usageLogs[0].type, 'install');
  assert.ok(existsSync(path.join(appDataDir(launcher, settings), 'applications', app.id, 'meta.json')));
});

test('"起動" starts the installed program and reports the launch', { skip }, async () => {
  await resetSeen();
  await press(buttonIn(DETAIL, '起動'));
  await waitFor(notified('起動', `${NAME}の起動が完了しました`), { timeoutMs: ACTION_TIMEOUT_MS, what: 'the launch success' });
  const report = path.join(launcher.scratch, 'home', LAUNCH_REPORT);
  const text = await waitFor(async () => existsSync(report) && (await readFile(report, 'utf8')).includes('END') && readFile(report, 'utf8'), {
    what: 'the launched program report',
  });
  const appFolder = path.join(appDataDir(launcher, settings), 'applications', app.id);
  assert.equal(text, `cwd=${appFolder}/${NAME}.app\nassets=${appFolder}/${NAME}.assets\nEND\n`);
  assert.deepEqual(service.usageLogs.at(-1), { id: service.usageLogs[0].id, productId: app.id, type: 'launch' });
  await waitForDetail({ texts: ['1.0.0'], buttons: INSTALLED_BUTTONS }, 'the detail after the launch');
});

test('"更新を確認" without a newer version changes nothing', { skip }, async () => {
  const before = metaRequests();
  await resetSeen();
  // The notifications of the install and the launch stand at the bottom right, above the detail.
  // When one leaves, those above it slide down, here over "更新を確認", and a click aimed at the
  // button a moment before lands on a notification. So the button is pressed once they have gone
  // (4 s after each came), when nothing lies over it or can move there.
  await waitFor(() => launcher.driver.executeScript('return document.querySelector(".mantine-Notification-root") === null'), {
    timeoutMs: 10_000,
    what: 'the notifications of the install and the launch gone',
  });
  await press(buttonIn(DETAIL, '更新を確認'));
  await waitFor(() => metaRequests() > before, { timeoutMs: 5_000, what: 'the update check reaching the bucket' });
  // Room for the answer to be drawn, had it changed anything.
  await new Promise((resolve) => setTimeout(resolve, 1_000));
  const state = await detailState();
  assert.deepEqual({ texts: state.texts, buttons: state.buttons }, { texts: ['1.0.0'], buttons: INSTALLED_BUTTONS });
  assert.deepEqual((await seen()).notifications, []);
});

test('"更新を確認" after 1.1.0 is published shows "更新があります" in red and "更新"', { skip }, async () => {
  await app.publish(bucket, '1.1.0', versionFiles(11), patterned(300 * 1024, 17));
  await press(buttonIn(DETAIL, '更新を確認'));
  const state = await waitForDetail(
    { texts: ['1.0.0', '更新があります'], buttons: ['起動', '更新', 'アンインストール'] },
    'the update note',
  );
  assert.equal(state.noteColour, 'rgb(250, 82, 82)');
});

test('"更新" runs the update with its progress dialog and shows the new version', { skip }, async () => {
  await runDownloadAction({ button: '更新', title: '更新', dialog: '更新中...', verb: '更新', screenshot: 'update-progress.png' });
  await waitForDetail({ texts: ['1.1.0'], buttons: INSTALLED_BUTTONS }, 'the updated detail');
  await waitFor(() => service.usageLogs.length === 3, { what: 'the update usage log' });
  assert.deepEqual(service.usageLogs.at(-1), { id: service.usageLogs[0].id, productId: app.id, type: 'install' });
  const meta = JSON.parse(await readFile(path.join(appDataDir(launcher, settings), 'applications', app.id, 'meta.json'), 'utf8'));
  assert.equal(meta.version, '1.1.0');
});

test('uninstall goes through the confirmation and ends in the not-installed view', { skip }, async () => {
  await resetSeen();
  await press(buttonIn(DETAIL, 'アンインストール'));
  await waitFor(() => present(CONFIRMATION), { what: 'the confirmation' });
  everyPress(await backTabsStayIn(CONFIRMATION));
  await press(buttonIn(CONFIRMATION, 'アンインストール'));
  await waitFor(notified('アンインストール', `${NAME}のアンインストールが完了しました`), {
    timeoutMs: ACTION_TIMEOUT_MS,
    what: 'the uninstall success',
  });
  await waitFor(async () => (await launcher.driver.findElements({ xpath: CONFIRMATION })).length === 0, {
    what: 'the confirmation closed',
  });
  // Not installed, the detail shows the catalogue entry's latest version; the catalogue has not
  // been read again since the page opened (only focus, reconnect or a reload do that).
  await waitForDetail({ texts: ['1.0.0'], buttons: ['インストール'] }, 'the not-installed detail');
  assert.equal(existsSync(path.join(appDataDir(launcher, settings), 'applications', app.id)), false);
  assert.deepEqual((await seen()).notifications[0], {
    title: 'アンインストール',
    message: `${NAME}をアンインストールしています...`,
  });
});

test('"About" opens the About dialog; Escape closes it and "Applications" is active again', { skip }, async () => {
  // Escape closes the detail first.
  await launcher.key('Escape');
  await waitFor(async () => (await launcher.driver.findElements({ xpath: DETAIL })).length === 0, { what: 'the detail closed' });

  await press('//button[@role="tab"][normalize-space(.)="About"]');
  const about = await waitFor(
    () =>
      launcher.driver.executeScript(`
        const content = document.querySelector('.mantine-Modal-content');
        if (!content) return null;
        return { title: content.querySelector('.mantine-Modal-title')?.textContent,
                 heading: content.querySelector('h1')?.textContent,
                 active: document.querySelector('[role="tab"][aria-selected="true"]')?.textContent };`),
    { what: 'the About dialog' },
  );
  assert.deepEqual(about, { title: 'About', heading: 'Vorlenix Launcher v0.1.11', active: 'About' });
  await snapshot('about.png');
  everyPress(await backTabsStayIn(dialogTitled('About')));

  await launcher.key('Escape');
  await waitFor(() => launcher.driver.executeScript('return document.querySelector(".mantine-Modal-content") === null'), {
    what: 'the About dialog closed',
  });
  assert.equal(
    await launcher.driver.executeScript('return document.querySelector(\'[role="tab"][aria-selected="true"]\')?.textContent'),
    'Applications',
  );
});

test('an icon that no longer loads leaves its place in the card and the detail without a picture', { skip }, async () => {
  // Bytes that are no picture in place of the icon; the reload asks for it again.
  await bucket.put(`applications/${app.id}/icon.png`, Buffer.from('not a picture'));
  await launcher.driver.navigate().refresh();
  const icon = (scope) =>
    launcher.driver.executeScript(
      `const image = document.querySelector(arguments[0] + ' img');
       if (!image || !image.complete) return null;
       return { visibility: getComputedStyle(image).visibility, loaded: image.naturalWidth > 0, width: image.offsetWidth };`,
      scope,
    );
  const card = await waitFor(async () => {
    const shown = await icon('.mantine-Card-root');
    return shown && shown.visibility === 'hidden' && shown;
  }, { timeoutMs: 20_000, what: 'the card icon hidden' });
  // The icon still spans the card inside its border; the card keeps its size and name.
  assert.deepEqual(card, { visibility: 'hidden', loaded: false, width: 254 });
  assert.deepEqual(
    await launcher.driver.executeScript(
      `const card = document.querySelector('.mantine-Card-root');
       return [card.querySelector('h3').textContent, card.offsetWidth, card.clientWidth, card.offsetHeight];`,
    ),
    [NAME, 256, 254, 360],
  );
  await press('//*[contains(@class, "mantine-Card-root")]//button[normalize-space(.)="開く"]');
  const detail = await waitFor(async () => {
    const shown = await icon('.mantine-Modal-content');
    return shown && shown.visibility === 'hidden' && shown;
  }, { what: 'the detail icon hidden' });
  assert.deepEqual(detail, { visibility: 'hidden', loaded: false, width: 256 });
  await snapshot('icon-not-loaded.png');
});
