// The launcher's build step for the front end (cmake/build_front_end.cmake) fails with a message
// that says why and what to do when the front end is missing, cannot be set up or does not build,
// so that no launcher is built without it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cp, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const SOURCE = process.env.VORLENIX_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const CMAKE = process.env.CMAKE_COMMAND ?? 'cmake';
const NPM = process.env.NPM ?? 'npm';
const SCRIPT = path.join(SOURCE, 'cmake/build_front_end.cmake');
const UI = path.join(SOURCE, 'ui');

let scratch;

// Runs the build step on the given front-end folder; resolves with its exit code and output.
function buildFrontEnd(uiDir, npm = NPM) {
  const args = [
    `-DUI_DIR=${uiDir}`, `-DNPM=${npm}`,
    `-DPAGE_OUT_DIR=${path.join(scratch, 'out', 'page')}`, `-DBRIDGE_OUT_DIR=${path.join(scratch, 'out', 'bridge')}`,
    '-DVORLENIX_VERSION=0.1.11', '-DVORLENIX_ICON_BASE_URL=http://127.0.0.1:1/bucket/',
    '-P', SCRIPT,
  ];
  return new Promise((resolve) => {
    execFile(CMAKE, args, { timeout: 240_000, maxBuffer: 16 * 1024 * 1024 }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 'killed') : 0, output: stdout + stderr }),
    );
  });
}

// A copy of the front end's sources (without its packages, unless linked).
async function copyOfFrontEnd(name, { withPackages }) {
  const dir = path.join(scratch, name);
  await mkdir(dir);
  for (const entry of ['index.html', 'package.json', 'package-lock.json', 'tsconfig.json', 'vite.config.ts',
    'vite.bridge.config.ts', 'src', 'bridge']) {
    await cp(path.join(UI, entry), path.join(dir, entry), { recursive: true });
  }
  if (withPackages) await symlink(path.join(UI, 'node_modules'), path.join(dir, 'node_modules'));
  return dir;
}

before(async () => {
  const parent = process.env.VORLENIX_BUILD_SCRATCH ?? os.tmpdir();
  await mkdir(parent, { recursive: true });
  scratch = await mkdtemp(path.join(parent, 'front-end-'));
});

after(async () => {
  await rm(scratch, { recursive: true, force: true });
});

// CMake wraps its messages; the reason is read with runs of white space made one blank.
const reasonIn = (output) =>
  /The front end cannot be built: (.*?) The launcher embeds the front end built from \S+ and is not built without it\./.exec(
    output.replace(/\s+/g, ' '),
  )?.[1];

test('missing sources, npm or packages each fail the step with what to do', async () => {
  const empty = path.join(scratch, 'empty');
  await mkdir(empty);
  const unset = await copyOfFrontEnd('without-packages', { withPackages: false });
  const cases = [
    [empty, NPM, `${empty}/index.html is missing.`],
    [UI, 'NPM-NOTFOUND', 'npm was not found; run scripts/setup.sh (it installs Node.js and the front end\'s packages).'],
    [unset, NPM, `its packages are not installed in ${unset}/node_modules; run scripts/setup.sh.`],
  ];
  for (const [uiDir, npm, reason] of cases) {
    const run = await buildFrontEnd(uiDir, npm);
    assert.notEqual(run.code, 0, run.output);
    assert.equal(reasonIn(run.output), reason, run.output);
  }
});

test('a front end that does not compile fails the step after its compiler errors, with nothing built', async () => {
  const broken = await copyOfFrontEnd('broken', { withPackages: true });
  const main = path.join(broken, 'src', 'main.tsx');
  await writeFile(main, `${await readFile(main, 'utf8')}\nconst broken: number = 'not a number';\n`);
  const run = await buildFrontEnd(broken);
  assert.notEqual(run.code, 0, run.output);
  assert.match(run.output, /src\/main\.tsx\(\d+,\d+\): error TS2322/);
  assert.equal(reasonIn(run.output), `\`npm run build\` in ${broken} failed (2); its errors are above.`, run.output);
  assert.equal(existsSync(path.join(scratch, 'out', 'page', 'index.html')), false);
});

test('the front end of this checkout builds the page and the bridge script', async () => {
  const run = await buildFrontEnd(UI);
  assert.equal(run.code, 0, run.output);
  assert.ok(existsSync(path.join(scratch, 'out', 'page', 'index.html')));
  assert.match(await readFile(path.join(scratch, 'out', 'bridge', 'page-bridge.js'), 'utf8'), /__VORLENIX_BRIDGE__/);
});
