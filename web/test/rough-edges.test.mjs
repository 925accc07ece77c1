// The page's rough edges, each as a user met it: the same file chosen again,
// a file the browser cannot show, a file too large for the page, a slow
// choice overtaken by a quick one, a fresh load's requests, a button that
// cannot act, a picture's letterbox, and a reader that stops without a
// sentence.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { PNG } from 'pngjs';

import * as h from './harness.mjs';

const server = h.serveSite();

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

test('a button that cannot act looks unlike one that can', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  const look = (id) => page.$eval(`#${id}`, (e) => {
    const style = getComputedStyle(e);
    return { disabled: e.disabled, background: style.backgroundColor, cursor: style.cursor };
  });
  const enabled = await look('samples');
  const disabled = await look('use-fitted');
  assert.equal(enabled.disabled, false);
  assert.equal(enabled.cursor, 'pointer');
  assert.equal(disabled.disabled, true, 'no picture yet: nothing to use');
  assert.notEqual(disabled.background, enabled.background);
  assert.notEqual(disabled.cursor, 'pointer');
});

// The box around a picture of another shape, sampled on screen: a flat fill
// above and below a wide picture, unlike the checkerboard that the
// picture's own transparent corner shows.
test('a picture\'s letterbox is a flat fill, its transparency a checkerboard', async (t) => {
  const dir = h.tempDir(t);
  const [wide] = h.makePictures(dir, [{ name: 'wide.png', size: [400, 200], clear_corner: true }]);
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await (await page.$('#picture-file')).uploadFile(wide);
  await h.waitForFit(page, 0);
  const box = await (await page.$('#original')).boundingBox();
  const canvas = await (await page.$('#original-canvas')).boundingBox();
  const shot = PNG.sync.read(await page.screenshot({ clip: box }));
  const at = (x, y) => {
    const i = (Math.floor(y) * shot.width + Math.floor(x)) * 4;
    return shot.data.slice(i, i + 3).join(',');
  };
  // Canvas coordinates in the screenshot; the picture's top left fifth is
  // transparent.
  const top = canvas.y - box.y;
  const letterbox = new Set();
  for (let y = 0; y < top - 1; y += 3) {
    for (let x = 0; x < box.width; x += 3) letterbox.add(at(x, y));
  }
  assert.equal(letterbox.size, 1, `one flat colour above the picture: ${[...letterbox]}`);
  const corner = new Set();
  for (let y = top + 1; y < top + canvas.height / 5 - 1; y += 2) {
    for (let x = 1; x < canvas.width / 5 - 1; x += 2) corner.add(at(canvas.x - box.x + x, y));
  }
  // Two colours, the crop's shade over them outside the square.
  assert.equal(corner.size, 2, `the transparent corner shows the checkerboard: ${[...corner]}`);
  assert.ok(!corner.has([...letterbox][0]), 'the letterbox is neither of its colours');
});

// The picture's reader stopping without a sentence (a trap in the
// decoder), made to happen by handing the page an instance whose reader
// traps: the page says what failed, and does not blame memory that did not
// run out.
test('a reader that stops without a sentence is not told as the page lacking room', async (t) => {
  const dir = h.tempDir(t);
  const [picture] = h.makePictures(dir, [{ name: 'photo.png', size: [120, 100] }]);
  // The reader's name among the module's exports, which an optimised build
  // shortens: the loader says which it is.
  const loader = fs.readFileSync(path.join(h.siteDir, 'morvport.js'), 'utf8');
  const short = loader.match(/Module\["_morvweb_read_picture"\]=Module\["asm"\]\["(\w+)"\]/);
  const reader = short ? short[1] : 'morvweb_read_picture';
  const browser = await h.launch(t);
  const page = await browser.newPage();
  await page.evaluateOnNewDocument((name) => {
    const instantiate = WebAssembly.instantiate;
    WebAssembly.instantiate = async function trapping(source, imports, ...rest) {
      const made = await instantiate.call(this, source, imports, ...rest);
      const instance = made instanceof WebAssembly.Instance ? made : made.instance;
      const exports = { ...instance.exports };
      exports[name] = () => {
        throw new WebAssembly.RuntimeError('memory access out of bounds');
      };
      const fake = { exports };
      return made instanceof WebAssembly.Instance ? fake : { instance: fake, module: made.module };
    };
  }, reader);
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await (await page.$('#picture-file')).uploadFile(picture);
  await h.waitForFit(page, 0);
  const plain = await page.$eval('#picture-refusal .plain', (e) => e.textContent);
  assert.doesNotMatch(plain, /no room/);
  assert.match(plain, /photo\.png/);
  assert.match(plain, /memory access out of bounds/);
});
