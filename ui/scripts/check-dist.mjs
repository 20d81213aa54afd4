// Checks that the build output is exactly the embedded asset set: index.html plus one script
// and one style sheet under assets/, with the page shape the launcher serves.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const problems = [];
const expect = (condition, message) => {
  if (!condition) problems.push(message);
};

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(dist, path).split('\\').join('/')];
  });
}

let files;
try {
  files = listFiles(dist).sort();
} catch (error) {
  console.error(`check-dist: cannot read ${dist}: ${error.message} (run npm run build first)`);
  process.exit(1);
}

const hashed = (ext) => new RegExp(`^assets/[A-Za-z0-9_-]+-[A-Za-z0-9_-]{6,}\\.${ext}$`);
const scripts = files.filter((file) => hashed('js').test(file));
const sheets = files.filter((file) => hashed('css').test(file));
expect(files.includes('index.html'), 'dist/index.html is missing');
expect(scripts.length === 1, `expected one hashed .js under assets/, found ${scripts.length}`);
expect(sheets.length === 1, `expected one hashed .css under assets/, found ${sheets.length}`);
const unexpected = files.filter((file) => file !== 'index.html' && !scripts.includes(file) && !sheets.includes(file));
expect(unexpected.length === 0, `unexpected files in dist: ${unexpected.join(', ')}`);

if (files.includes('index.html')) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const { document } = new JSDOM(html).window;
  const head = document.head;
  expect(/^<!doctype html>/i.test(html.trimStart()), 'index.html does not start with <!doctype html>');
  expect(document.documentElement.getAttribute('lang') === 'en', 'html lang is not "en"');
  const charset = head.querySelector('meta[charset]');
  expect(charset?.getAttribute('charset')?.toUpperCase() === 'UTF-8', 'no UTF-8 charset meta');
  expect(
    head.querySelector('meta[name="viewport"]')?.getAttribute('content') === 'width=device-width, initial-scale=1.0',
    'viewport meta is not "width=device-width, initial-scale=1.0"',
  );
  expect(document.title === 'Vorlenix Launcher', `title is "${document.title}"`);

  const scriptTags = [...document.querySelectorAll('script')];
  expect(scriptTags.length === 1, `expected one script element, found ${scriptTags.length}`);
  const script = scriptTags[0];
  expect(script?.parentElement === head, 'the script is not in the head');
  expect(script?.getAttribute('type') === 'module', 'the script is not a module');
  expect(script?.hasAttribute('crossorigin'), 'the script has no crossorigin attribute');
  expect(scripts.length === 1 && script?.getAttribute('src') === `/${scripts[0]}`, 'the script src does not name the built .js');

  const linkTags = [...document.querySelectorAll('link')];
  expect(linkTags.length === 1, `expected one link element, found ${linkTags.length}`);
  const sheet = linkTags[0];
  expect(sheet?.parentElement === head, 'the style sheet link is not in the head');
  expect(sheet?.getAttribute('rel') === 'stylesheet', 'the link is not a style sheet');
  expect(sheets.length === 1 && sheet?.getAttribute('href') === `/${sheets[0]}`, 'the link href does not name the built .css');

  const body = document.body;
  expect(body.children.length === 1, `expected one element in the body, found ${body.children.length}`);
  const root = body.firstElementChild;
  expect(
    root?.tagName === 'DIV' && root.id === 'root' && root.attributes.length === 1 && root.childNodes.length === 0,
    'the body does not hold exactly one empty <div id="root"></div>',
  );
  expect(body.textContent.trim() === '', 'the body holds text besides the root element');
}

if (sheets.length === 1) {
  // The program's own body rule must follow the component library's, so that it wins.
  const css = readFileSync(join(dist, sheets[0]), 'utf8');
  const bodyRules = [...css.matchAll(/(?:^|[}\s])body\s*\{([^}]*)\}/g)].map((match) => match[1].replace(/\s+/g, ''));
  const libraryRule = bodyRules.findIndex((rule) => rule.includes('color:var(--mantine-color-text)'));
  const ownRule = bodyRules.findLastIndex((rule) => rule.includes('color:var(--mantine-color-cyan-blue-5)'));
  expect(ownRule >= 0 && ownRule > libraryRule, 'the body colour rule does not follow the component library styles');
  const own = bodyRules[ownRule] ?? '';
  expect(/(^|;)user-select:none/.test(own) && own.includes('-webkit-user-select:none'), 'the body rule does not switch off text selection in both forms');
}

if (problems.length > 0) {
  console.error(`check-dist: ${problems.length} problem(s):\n${problems.map((p) => `  - ${p}`).join('\n')}`);
  process.exit(1);
}
console.log(`check-dist: ok (${files.join(', ')})`);
