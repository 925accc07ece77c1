// The page's archive as its user meets it: unpacked, its index.html opened
// from the folder (file://) in Chromium with every request that would leave
// the folder refused, the samples recoloured byte for byte as the tool
// does, and a picture fitted byte for byte as morvkit fits it.
//
//   node tests/release/page.mjs FOLDER EXAMPLES MORVKIT
//
// FOLDER holds the unpacked index.html; EXAMPLES the samples (result.gif,
// input.gif, photo.jpg); MORVKIT the tool that the fitted portrait must
// match. Puppeteer comes from web/'s packages (npm ci in web/).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'web', 'package.json'));
const puppeteer = require('puppeteer-core');

const [folder, examples, morvkit] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'morvport-page-'));
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${work}/profile`];
// Chromium refuses its sandbox to root, and CI runs as root.
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM_PATH || 'chromium', headless: true, args,
  userDataDir: `${work}/profile`,
});

try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // What a folder on a disk offers: its own files, and what the page makes
  // in memory. Anything else is refused, and counted.
  const refused = [];
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (/^(file|data|blob):/.test(request.url())) {
      request.continue();
    } else {
      refused.push(request.url());
      request.abort();
    }
  });
  await page.goto(pathToFileURL(path.join(folder, 'index.html')).href);
  await page.waitForFunction(() => document.body.dataset.ready === 'true', { timeout: 30000 });

  await page.click('#samples');
  await page.waitForFunction(() => document.body.dataset.runs === '1', { timeout: 30000 });
  const bytesOf = (id) => page.evaluate(async (i) => {
    const src = document.getElementById(i).getAttribute('src');
    return src ? Array.from(new Uint8Array(await (await fetch(src)).arrayBuffer())) : null;
  }, id);
  const result = await bytesOf('result-img');
  assert.ok(result, 'no result for the samples');
  assert.ok(Buffer.from(result).equals(fs.readFileSync(path.join(examples, 'result.gif'))),
    'the recoloured samples differ from result.gif');

  // The photograph, fitted on the samples' palette (the page's first
  // choice) in the largest square; morvkit is given the square the page
  // reports.
  const field = await page.$('#picture-file');
  await field.uploadFile(path.join(examples, 'photo.jpg'));
  await page.waitForFunction(() => Number(document.body.dataset.fits || 0) > 0
    && !document.body.dataset.fitPending, { timeout: 30000 });
  const crop = await page.evaluate(() => document.body.dataset.crop);
  const fitted = await bytesOf('fitted-img');
  assert.ok(fitted && crop, 'no fitted portrait');
  const kit = spawnSync(morvkit, ['fit', path.join(examples, 'photo.jpg'), '--palette',
    path.join(examples, 'input.gif'), '--crop', crop, '--no-dither', '--output',
    path.join(work, 'kit.gif')], { encoding: 'utf8' });
  assert.equal(kit.status, 0, kit.stderr);
  assert.ok(Buffer.from(fitted).equals(fs.readFileSync(path.join(work, 'kit.gif'))),
    `the page's portrait of photo.jpg at ${crop} differs from morvkit's`);

  assert.deepEqual(refused, [], 'the page asked for something outside its folder');
  assert.deepEqual(errors, [], 'the page threw');
  console.log(`page archive: ok (fitted at ${crop})`);
} finally {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true, maxRetries: 5 });
}
