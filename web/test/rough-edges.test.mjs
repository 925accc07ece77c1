// The page's rough edges, each as a user met it: the same file chosen again,
// a file the browser cannot show, a file too large for the page, a slow
// choice overtaken by a quick one, and a fresh load's requests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import * as h from './harness.mjs';

let server;
before(async () => {
  assert.ok(fs.existsSync(path.join(h.siteDir, 'morvport.wasm')),
    `no built page in ${h.siteDir}: run web/build`);
  server = await h.serve(h.siteDir);
});
after(() => server.close());

const inputGif = h.sample('input.gif');
const templateGif = h.sample('template.gif');

test('the same file chosen again after it was mended on disk is run again', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  const dir = h.tempDir(t);
  const file = path.join(dir, 'face.gif');
  await h.choose(page, 'template', path.join(h.examples, 'template.gif'));
  fs.writeFileSync(file, h.withColors(inputGif, 128));
  await h.choose(page, 'input', file);
  await h.waitForRun(page, 1);
  assert.ok((await h.shown(page)).input, 'the 128-colour input is refused');

  fs.writeFileSync(file, inputGif);
  await h.choose(page, 'input', file);
  await h.waitForRun(page, 2);
  const s = await h.shown(page);
  assert.equal(s.input, null);
  assert.equal(s.download, 'face-recoloured.gif');
  // And once more unchanged: the field still takes it.
  await h.choose(page, 'input', file);
  await h.waitForRun(page, 3);
  assert.deepEqual(page.errors, []);
});

test('a file the browser cannot show gets a placeholder, not a broken image', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await h.drop(page, 'template', 'template.gif', templateGif);
  await h.drop(page, 'input', 'notes.gif', Buffer.from('This is a text file.\n'));
  await h.waitForRun(page, 1);
  // Until the browser has tried every picture in the pane.
  await page.waitForFunction(() => [...document.querySelectorAll('#input-pane img')]
    .every((img) => img.complete));
  const pane = await page.evaluate(() => ({
    broken: [...document.querySelectorAll('#input-pane img')]
      .filter((img) => img.getAttribute('src') && img.naturalWidth === 0).length,
    placeholder: [...document.querySelectorAll('#input-pane .placeholder')]
      .filter((p) => p.offsetParent !== null).map((p) => p.textContent.trim()),
  }));
  assert.equal(pane.broken, 0, 'no picture in the pane fails to load');
  assert.equal(pane.placeholder.length, 1);
  assert.match(pane.placeholder[0], /cannot show/);
});

test('a file too large for the page leaves nothing of the last run and states the limit',
  async (t) => {
    const browser = await h.launch(t);
    const page = await h.openPage(browser, server.url);
    await page.click('#samples');
    await h.waitForRun(page, 1);
    assert.match(await page.$eval('#status', (e) => e.textContent), /^Recoloured in/);
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(16 * 1024 * 1024 + 1)], 'huge.gif'));
      document.getElementById('input-pane').dispatchEvent(
        new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await h.waitForRun(page, 2);
    const s = await h.shown(page);
    assert.match(s.input.plain, /16 MiB/);
    assert.equal(s.result, null);
    assert.doesNotMatch(s.log, /Done\./);
    assert.doesNotMatch(await page.$eval('#status', (e) => e.textContent), /Recoloured/);
    // The limit is on the page before anyone meets it.
    assert.match(await page.$eval('.intro', (e) => e.textContent), /16 MiB/);
    // A file of exactly the limit reaches the tool, which refuses it by its
    // own words.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(16 * 1024 * 1024)], 'edge.gif'));
      document.getElementById('input-pane').dispatchEvent(
        new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await h.waitForRun(page, 3);
    assert.equal((await h.shown(page)).input.tool, 'morvport <output GIF> <input GIF> <template GIF>');
  });

test('of two quick choices the later wins, whichever file is read first', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await h.drop(page, 'template', 'template.gif', templateGif);
  // The first file's read finishes only after the second has been shown, as
  // a large file's does after a small one's.
  await page.evaluate((early, late) => {
    const file = (name, bytes) => new File([new Uint8Array(bytes)], name, { type: 'image/gif' });
    const slow = file('late.gif', late);
    const read = slow.arrayBuffer.bind(slow);
    window.slowRead = new Promise((resolve) => {
      slow.arrayBuffer = () => new Promise((done) => {
        setTimeout(() => { done(read()); resolve(); }, 300);
      });
    });
    for (const f of [slow, file('soon.gif', early)]) {
      const data = new DataTransfer();
      data.items.add(f);
      document.getElementById('input-pane').dispatchEvent(
        new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }
  }, Array.from(inputGif), Array.from(h.withScreen(inputGif, 100, 95)));
  await h.waitForRun(page, 1);
  await page.evaluate(() => window.slowRead);
  // Whatever the late read would start has had time to show itself.
  await new Promise((resolve) => setTimeout(resolve, 300));
  const s = await h.shown(page);
  assert.equal(await page.evaluate(() => document.body.dataset.runs), '1');
  assert.equal(await page.$eval('#input-name', (e) => e.textContent), 'soon.gif');
  assert.equal(s.download, 'soon-recoloured.gif');
  assert.equal(s.input, null);
});

test('a fresh load asks the server for nothing it lacks', async (t) => {
  const browser = await h.launch(t);
  const page = await browser.newPage();
  const missing = [];
  page.on('response', (r) => { if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`); });
  page.on('requestfailed', (r) => missing.push(`failed ${r.url()}`));
  await page.goto(server.url, { waitUntil: 'networkidle0' });
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.deepEqual(missing, []);
});
