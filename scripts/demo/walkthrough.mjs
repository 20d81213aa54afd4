// Walks through the demo in the real launcher window under Xvfb, checks every step, and takes the
// README's screenshots on the way: catalogue, detail, install progress, the started demo program,
// update, uninstall, About, the sign-in page and the header after sign-in.
//
//   node scripts/demo/walkthrough.mjs [--out docs/screenshots]
//
// It needs the demo-automation build (the demo's settings with WebKit's automation mode), the demo
// programs in build/demo-automation/demo-app, and WebKitWebDriver, Xvfb and xdotool; the script
// scripts/demo/screenshots.sh prepares all of that. Its own bucket, keyring and data folder lie in
// build/demo-automation/walkthrough, so a demo of the user's own is left as it is.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readdir, readlink, rm, stat } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { startLauncher, waitFor, x11Windows } from '../../tests/e2e/harness.mjs';
import { By } from '../../tests/e2e/node_modules/selenium-webdriver/index.js';
import { startDemoPeers } from './peers.mjs';
import { DISPLAY_NAME, FIRST_LATEST, publishVersion } from './seed.mjs';
import { REPO_ROOT } from './settings.mjs';

const BUILD_DIR = path.join(REPO_ROOT, 'build', 'demo-automation');
const RUN_DIR = path.join(BUILD_DIR, 'walkthrough');
const DATA_DIR = path.join(RUN_DIR, 'scratch', 'data');
const BUNDLE_DIR = 'com.vorlenix.launcher-alpha';
const SIGN_IN_EMAIL = 'demo.user@vorlenix.test';
const INSTALL_TIMEOUT_MS = 120_000;

const { values } = parseArgs({ options: { out: { type: 'string', default: path.join(REPO_ROOT, 'docs', 'screenshots') } } });
const OUT = path.resolve(values.out);

// Runs an X client against the launcher's X server.
const run = (program, args) =>
  new Promise((resolve, reject) =>
    execFile(program, args, { timeout: 15_000, env: { ...process.env, DISPLAY: launcher.display } }, (error, stdout, stderr) =>
      error ? reject(new Error(`${program} ${args.join(' ')}: ${error.message} ${stderr}`)) : resolve(stdout),
    ),
  );

function step(text) {
  console.log(`walkthrough: ${text}`);
}

const serviceLines = [];
let launcher;
let peers;

async function painted() {
  await launcher.settle('await new Promise((p) => requestAnimationFrame(() => requestAnimationFrame(p)));');
}

// Dialogs fade in and out; a screenshot waits for them to settle.
async function screenshot(name) {
  await new Promise((resolve) => setTimeout(resolve, 500));
  await painted();
  await launcher.screenshot(path.join(OUT, name));
  step(`  screenshot ${path.relative(REPO_ROOT, path.join(OUT, name))}`);
}

async function visible(locator, what, timeoutMs = 15_000) {
  return waitFor(
    async () => {
      for (const element of await launcher.driver.findElements(locator)) {
        if (await element.isDisplayed()) return element;
      }
      return undefined;
    },
    { what, timeoutMs },
  );
}

const button = (text, scope = '') => By.xpath(`${scope}//button[normalize-space(.)='${text}']`);
const DIALOG = "//section[@role='dialog']";

// The driver of the GTK 4 port has no pointer or key input: the harness sends real ones through X.
// A dialog that is still fading out lies on top for a moment, so a click is tried until it lands.
async function click(locator, what) {
  await waitFor(
    async () => {
      await launcher.click(await visible(locator, what));
      return true;
    },
    { what: `clicking ${what}`, timeoutMs: 10_000, intervalMs: 200 },
  );
}

const pressEscape = () => launcher.pressKey('Escape');

const appFolder = () => path.join(DATA_DIR, BUNDLE_DIR, 'applications', 'vorlenix-qx-alpha');

async function exists(file) {
  return stat(file).then(
    () => true,
    () => false,
  );
}

async function windowNamed(name, what, timeoutMs = 15_000) {
  return waitFor(
    async () => (await x11Windows(launcher.display)).find((window) => window.name === name && window.width > 1),
    { what, timeoutMs },
  );
}

// The demo program runs on after the launcher; it is found by its executable's path and ended.
async function endDemoProgram() {
  const executable = path.join(appFolder(), `${DISPLAY_NAME}.app`, `${DISPLAY_NAME}.exe`);
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => '');
    if (exe === executable) process.kill(Number(entry), 'SIGTERM');
  }
}

async function catalogue() {
  step('catalogue: one card, with its icon from the demo bucket');
  await waitFor(
    () =>
      launcher.driver.executeScript(
        'const img = document.querySelector(".mantine-Card-root img"); return img !== null && img.complete && img.naturalWidth > 0',
      ),
    { what: 'the catalogue card with its icon', timeoutMs: 20_000 },
  );
  const cards = await launcher.driver.findElements(By.css('.mantine-Card-root'));
  assert.equal(cards.length, 1, 'the catalogue passes over the second application');
  await visible(By.xpath(`//h3[normalize-space(.)='${DISPLAY_NAME}']`), 'the card title');
  await screenshot('catalogue.png');
}

async function install() {
  step('detail, then install with progress bars');
  await click(button('開く'), 'the card button');
  await visible(button('インストール', DIALOG), 'the install button');
  await visible(By.xpath(`${DIALOG}//p[normalize-space(.)='${FIRST_LATEST}']`), 'the latest version');
  await screenshot('detail.png');
  await click(button('インストール', DIALOG), 'the install button');
  await visible(By.xpath(`${DIALOG}//h2[normalize-space(.)='インストール中...']`), 'the install progress dialog');
  // Two large files download in parallel parts: wait until both bars have moved.
  await waitFor(
    () =>
      launcher.driver.executeScript(
        `const bars = [...document.querySelectorAll("section[role=dialog] .mantine-Progress-root")];
         const done = (bar) => Number(bar.querySelector("[role=progressbar]").getAttribute("aria-valuenow"));
         return bars.length >= 2 && bars.every((bar) => done(bar) > 15);`,
      ),
    { what: 'two progress bars under way', timeoutMs: 30_000, intervalMs: 50 },
  );
  await screenshot('install-progress.png');
  await visible(button('起動', DIALOG), 'the launch button after the install', INSTALL_TIMEOUT_MS);
  const local = await launcher.settle('return window.__VORLENIX_BRIDGE__.invoke("get_application_local_meta", { appId: "vorlenix-qx-alpha" });');
  assert.equal(local.ok.version, FIRST_LATEST);
  const world = await stat(path.join(appFolder(), `${DISPLAY_NAME}.app`, 'data', 'world.pak'));
  assert.ok(world.size >= 256 * 1024 * 1024, 'the large file is installed whole');
  const assets = path.join(appFolder(), `${DISPLAY_NAME}.assets`);
  const assetNames = await readdir(assets, { recursive: true });
  assert.ok(!assetNames.includes('not-the-asset-object.txt'), 'only the asset object is installed');
  step(`  installed ${FIRST_LATEST}: ${world.size} bytes in data/world.pak, assets ${assetNames.join(', ')}`);
}

async function launch(version, screenshotName) {
  step(`launch ${version}: the demo program's window opens`);
  await click(button('起動', DIALOG), 'the launch button');
  const window = await windowNamed(`${DISPLAY_NAME} ${version}`, 'the demo program window');
  await waitFor(() => serviceLines.some((line) => line.includes('type=launch')), { what: 'the launch report' });
  if (screenshotName) {
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    const file = path.join(OUT, screenshotName);
    await run('import', ['-window', window.id, file]);
    step(`  screenshot ${path.relative(REPO_ROOT, file)}`);
  }
  const printed = launcher.driverOutput();
  assert.ok(
    printed.includes(`VORLENIX_APP_ASSETS_PATH = ${path.join(appFolder(), `${DISPLAY_NAME}.assets`)}`),
    'the demo program printed its asset folder',
  );
  await endDemoProgram();
}

async function update(settings) {
  step('publish 1.1.0, check for the update, update');
  await publishVersion({ settings, endpoint: settings.bucketEndpoint, version: '1.1.0' });
  await click(button('更新を確認', DIALOG), 'the update check button');
  await visible(By.xpath(`${DIALOG}//p[normalize-space(.)='更新があります']`), 'the update notice');
  await screenshot('update-available.png');
  await click(button('更新', DIALOG), 'the update button');
  await visible(By.xpath(`${DIALOG}//h2[normalize-space(.)='更新中...']`), 'the update progress dialog');
  await visible(button('更新を確認', DIALOG), 'the update check button after the update', INSTALL_TIMEOUT_MS);
  await visible(By.xpath(`${DIALOG}//p[normalize-space(.)='1.1.0']`), 'the installed version 1.1.0');
  assert.ok(await exists(path.join(appFolder(), `${DISPLAY_NAME}.app`, 'data', 'whats-new.txt')));
}

async function uninstall() {
  step('uninstall');
  await click(button('アンインストール', DIALOG), 'the uninstall button');
  await visible(By.xpath(`${DIALOG}//p[normalize-space(.)='本当にアンインストールしますか？']`), 'the confirmation');
  await screenshot('uninstall-confirm.png');
  await click(By.xpath(`(${DIALOG}//button[normalize-space(.)='アンインストール'])[last()]`), 'the confirming button');
  await visible(button('インストール', DIALOG), 'the install button after uninstalling', 30_000);
  assert.ok(!(await exists(appFolder())), 'the application folder is gone');
  await pressEscape();
  await waitFor(async () => (await launcher.driver.findElements(By.css('section[role=dialog]'))).length === 0, {
    what: 'the detail closed',
  });
}

async function about() {
  step('About');
  await click(By.xpath("//button[@role='tab' and normalize-space(.)='About']"), 'the About tab');
  await visible(By.xpath(`${DIALOG}//h1[starts-with(normalize-space(.), 'Vorlenix Launcher v')]`), 'the About dialog');
  await screenshot('about.png');
  await pressEscape();
  await waitFor(async () => (await launcher.driver.findElements(By.css('section[role=dialog]'))).length === 0, {
    what: 'About closed',
  });
}

async function signIn() {
  step('sign in through the demo service, then the e-mail in the header');
  const answer = await launcher.settle('return window.__VORLENIX_BRIDGE__.invoke("sign_in", {});');
  assert.deepEqual(answer, { ok: null });
  const auth = await waitFor(
    async () => (await x11Windows(launcher.display)).find((window) => window.name === 'Vorlenix Launcher' && window.width === 400),
    { what: 'the sign-in window' },
  );
  // The page's e-mail field has the focus; Enter sends the form.
  await new Promise((resolve) => setTimeout(resolve, 1_500));
  const pageShot = path.join(OUT, 'sign-in-page.png');
  await run('import', ['-window', auth.id, pageShot]);
  step(`  screenshot ${path.relative(REPO_ROOT, pageShot)}`);
  await run('xdotool', ['windowfocus', '--sync', auth.id]);
  await run('xdotool', ['key', '--clearmodifiers', 'Return']);
  const sessionFile = path.join(DATA_DIR, BUNDLE_DIR, 'session.json');
  await waitFor(() => exists(sessionFile), { what: 'session.json', timeoutMs: 15_000 });
  await waitFor(async () => !(await x11Windows(launcher.display)).some((window) => window.id === auth.id), {
    what: 'the sign-in window closed',
  });
  // The front end reads the user again when its window gets the focus back, at most once every
  // 5 s (and the window may have had it back before the session was stored): the focus goes to
  // another window and back until the header shows the user.
  await waitFor(
    async () => {
      await launcher.refocus();
      return (await launcher.driver.findElements(By.css('.mantine-Avatar-root'))).length > 0;
    },
    { what: 'the user menu in the header', timeoutMs: 15_000, intervalMs: 1_000 },
  );
  const avatar = await visible(By.css('.mantine-Avatar-root'), 'the user menu in the header');
  await launcher.click(avatar);
  const label = await visible(By.css('.mantine-Menu-label'), 'the e-mail in the user menu');
  assert.equal(await label.getText(), SIGN_IN_EMAIL);
  await screenshot('signed-in.png');

  step('sign out');
  await click(By.xpath("//button[normalize-space(.)='SignOut']"), 'the sign-out item');
  await waitFor(async () => (await launcher.driver.findElements(By.css('.mantine-Avatar-root'))).length === 0, {
    what: 'the user menu gone',
  });
  assert.ok(!(await exists(sessionFile)));
}

async function main() {
  await mkdir(OUT, { recursive: true });
  await rm(path.join(RUN_DIR, 'scratch'), { recursive: true, force: true });
  peers = await startDemoPeers({
    buildDir: BUILD_DIR,
    dataDir: RUN_DIR,
    keyring: true,
    mibPerSecond: 64,
    serviceLog: (line) => {
      serviceLines.push(line);
      console.log(`[demo service] ${line}`);
    },
  });
  const { settings } = peers;
  // A bucket left by an earlier walk-through has 1.1.0 published.
  await publishVersion({ settings, endpoint: settings.bucketEndpoint, version: FIRST_LATEST });

  launcher = await startLauncher({
    binary: path.join(BUILD_DIR, 'src', 'vorlenix-launcher'),
    scratch: path.join(RUN_DIR, 'scratch'),
    sessionBus: false,
    env: peers.env,
  });
  await catalogue();
  await install();
  await launch(FIRST_LATEST, 'demo-program.png');
  await update(settings);
  await launch('1.1.0');
  await uninstall();
  await about();
  await signIn();

  const reports = serviceLines.filter((line) => line.startsWith('usage report:'));
  assert.deepEqual(
    reports.map((line) => /type=(\w+)/.exec(line)[1]),
    ['install', 'launch', 'install', 'launch'],
    'the service received every usage report',
  );
  step('done: every step checked');
}

try {
  await main();
} catch (error) {
  console.error(`walkthrough failed: ${error.stack ?? error.message}`);
  if (launcher) {
    await launcher.screenshot(path.join(RUN_DIR, 'failure.png')).catch(() => {});
    console.error(`(window at the failure: ${path.join(RUN_DIR, 'failure.png')})`);
  }
  process.exitCode = 1;
} finally {
  await endDemoProgram().catch(() => {});
  await launcher?.stop();
  await peers?.stop();
}
