// Keyboard focus in the real window with real keys: Tab and Shift+Tab go round the page's
// controls and never leave the page, and when an install ends and its button goes, the focus
// stays in the detail dialog, so that further keys act there and not on the page behind it.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { startFakeService } from './fake_service.mjs';
import { REPORTING_PROGRAM, buildSettings, catalogueApplication, loopbackProblem, patterned, startBucket } from './fixtures.mjs';
import { startLauncher, waitFor } from './harness.mjs';

const NAME = 'Vorlenix Keys';
const settings = await buildSettings();
const skip = loopbackProblem(settings);

let bucket;
let service;
let launcher;

// Where the focus is: the control's label (or its role), and the dialog it lies in, if any.
const FOCUS = `
  const active = document.activeElement;
  if (active === null || active === document.body) return { where: 'nothing' };
  if (!document.hasFocus()) return { where: 'outside the page' };
  const dialog = active.closest('[role="dialog"]');
  return {
    where: active.textContent.trim() || active.getAttribute('aria-label') || active.className.split(' ')[0],
    dialog: dialog === null ? null : (dialog.querySelector('h1, .mantine-Modal-title')?.textContent ?? 'untitled'),
  };`;
const focus = () => launcher.driver.executeScript(FOCUS);

async function tabs(key, presses) {
  const seen = [];
  for (let press = 0; press < presses; press += 1) {
    await launcher.key(key);
    seen.push(await focus());
  }
  return seen;
}

before(async () => {
  if (skip) return;
  bucket = await startBucket(settings);
  service = await startFakeService(settings.serviceBase);
  const icon = await readFile(new URL('../../icons/128x128@2x.png', import.meta.url));
  const app = catalogueApplication(settings, { displayName: NAME, icon });
  await app.publish(bucket, '1.0.0', { [`${NAME}.exe`]: REPORTING_PROGRAM, 'data.bin': patterned(64 * 1024, 3) }, patterned(1024, 4));
  launcher = await startLauncher({ env: { AWS_ENDPOINT_URL_S3: bucket.endpoint } });
  await waitFor(() => launcher.driver.executeScript('return document.querySelector(".mantine-Card-root button") !== null'), {
    timeoutMs: 20_000,
    what: 'the catalogue card',
  });
});

after(async () => {
  await launcher?.stop();
  await service?.close();
  await bucket?.stop();
});

test('Tab and Shift+Tab go round the page and never leave it', { skip }, async () => {
  // The page's controls: the active tab ("Applications"; arrow keys move between tabs) and "開く".
  const forward = await tabs('Tab', 5);
  if (process.env.E2E_DEBUG) console.log(JSON.stringify(forward));
  assert.deepEqual(
    forward.map((f) => f.where),
    ['Applications', '開く', 'Applications', '開く', 'Applications'],
  );
  const backward = await tabs('shift+Tab', 4);
  assert.deepEqual(
    backward.map((f) => f.where),
    ['開く', 'Applications', '開く', 'Applications'],
  );
});

test('when the install ends and its focused button goes, the focus stays in the detail', { skip }, async () => {
  await launcher.key('shift+Tab'); // from "Applications" round to "開く"
  assert.equal((await focus()).where, '開く');
  await launcher.key('Return');
  const install = await waitFor(
    async () => {
      const now = await focus();
      if (now.dialog === NAME && now.where !== 'インストール') await launcher.key('Tab');
      return now.where === 'インストール' && now;
    },
    { timeoutMs: 15_000, intervalMs: 200, what: 'インストール focused by Tab in the detail' },
  );
  assert.equal(install.dialog, NAME);
  await launcher.key('Return');
  // The install ends in the installed view, which has no "インストール".
  await waitFor(
    () =>
      launcher.driver.executeScript(
        `const buttons = [...document.querySelectorAll('[role="dialog"] button')].map((b) => b.textContent.trim());
         return buttons.includes('起動') && !buttons.includes('インストール') && document.querySelectorAll('[role="dialog"]').length === 1;`,
      ),
    { timeoutMs: 30_000, what: 'the installed detail' },
  );
  await waitFor(async () => (await focus()).dialog === NAME, { timeoutMs: 5_000, what: 'the focus back in the detail' });
  // Further keys stay in the detail: Tab goes round its controls, and Down does not reach the tabs.
  const inside = await tabs('Tab', 5);
  assert.ok(
    inside.every((f) => f.dialog === NAME),
    JSON.stringify(inside),
  );
  await launcher.key('Down');
  await new Promise((resolve) => setTimeout(resolve, 400));
  const dialogs = await launcher.driver.executeScript(
    'return [...document.querySelectorAll(\'[role="dialog"]\')].map((d) => d.querySelector("h1, .mantine-Modal-title")?.textContent);',
  );
  assert.deepEqual(dialogs, [NAME]);
});
