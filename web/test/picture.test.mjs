// "Start from your own picture" in headless Chromium: pictures of other
// sizes made into portraits on the chosen palette, byte for byte as morvkit
// fit makes them, then recoloured as morvport recolours them; the crop moved
// by keyboard and by drag; the palette files; the note on differing colour
// tables; pictures the page refuses; phone width.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { PNG } from 'pngjs';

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
const table = (gif) => gif.subarray(13, 13 + 768);

// The sample template on a palette of its own: every colour's channels
// turned round, so that a portrait made on it differs from one on the
// samples' palette wherever a colour is not grey.
function ownTemplate() {
  const bytes = Buffer.from(templateGif);
  for (let i = 0; i < 256; i++) {
    const at = 13 + 3 * i;
    const [r, g, b] = bytes.subarray(at, at + 3);
    bytes.set([g, b, r], at);
  }
  return bytes;
}

async function choosePicture(page, file) {
  const field = await page.$('#picture-file');
  await field.uploadFile(file);
}

async function pickPalette(page, whose) {
  const radio = `input[name=palette][value=${whose}]`;
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, {}, radio);
  await page.click(radio);
}

// The pixels the browser decodes from `bytes`, as the page asks for them,
// saved as a PNG: what morvkit must be given to see the same picture.
async function browserPixels(page, bytes, file) {
  const { width, height, rgba } = await page.evaluate(async (b) => {
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(b)]),
      { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
    return { width: bitmap.width, height: bitmap.height, rgba: Array.from(data) };
  }, Array.from(bytes));
  const png = new PNG({ width, height });
  png.data = Buffer.from(rgba);
  fs.writeFileSync(file, PNG.sync.write(png));
}

// morvkit fit on `picture` with the page's last square and options.
function kitFit(dir, picture, paletteFile, crop, { dither, transparent = 0 }) {
  h.runKit(dir, ['fit', picture, '--palette', paletteFile, '--output', 'kit.gif', '--crop', crop,
    dither ? '--dither' : '--no-dither', '--transparent', String(transparent)]);
  return fs.readFileSync(path.join(dir, 'kit.gif'));
}

const fits = [
  { name: 'a PNG with a transparent corner on the samples\' palette', picture: 'photo.png',
    size: [160, 120], clear_corner: true, palette: 'samples', dither: false, transparent: 7 },
  { name: 'a JPEG on the template\'s palette, dithered', picture: 'photo.jpg', size: [200, 300],
    palette: 'template', dither: true },
  { name: 'a GIF on the samples\' palette', picture: 'photo.gif', size: [97, 240],
    palette: 'samples', dither: false },
];

test('a picture becomes a portrait on the chosen palette, as morvkit and morvport make it',
  async (t) => {
    const browser = await h.launch(t);
    for (const c of fits) {
      await t.test(c.name, async () => {
        const dir = h.tempDir(t);
        const [picture] = h.makePictures(dir, [{ name: c.picture, size: c.size,
          clear_corner: c.clear_corner }]);
        fs.writeFileSync(path.join(dir, 'own-template.gif'), ownTemplate());
        fs.writeFileSync(path.join(dir, 'samples.gif'), inputGif);
        const paletteFile = c.palette === 'samples' ? 'samples.gif' : 'own-template.gif';

        const page = await h.openPage(browser, server.url);
        await h.choose(page, 'template', path.join(dir, 'own-template.gif'));
        await choosePicture(page, picture);
        let shown = await h.waitForFit(page, 0);
        await pickPalette(page, c.palette);
        if (c.dither) await page.click('#dither');
        if (c.transparent !== undefined) {
          await page.click('#transparent', { clickCount: 3 });
          await page.keyboard.type(String(c.transparent));
          await page.keyboard.press('Tab');
        }
        // The samples' palette is chosen from the start: anything else is a
        // change, fitted anew.
        if (c.palette !== 'samples' || c.dither || c.transparent !== undefined) {
          shown = await h.waitForFit(page, shown.fits);
        }
        const fitted = Buffer.from(shown.bytes);
        const side = Math.min(...c.size);
        assert.equal(shown.crop, `${(c.size[0] - side) >> 1},${(c.size[1] - side) >> 1},${side}`,
          'the largest square, centred');

        // The colour table is the chosen palette's, byte for byte.
        assert.equal(fitted[10] & 0x87, 0x87, 'a global table of 256 colours');
        assert.ok(table(fitted).equals(table(fs.readFileSync(path.join(dir, paletteFile)))));
        assert.deepEqual([fitted.readUInt16LE(6), fitted.readUInt16LE(8)], [95, 95]);

        // The same portrait as morvkit's from the same pixels: the PNG's and
        // the GIF's own, and for the JPEG the browser's decoding of it, since
        // JPEG decoders differ by a level here and there.
        let kitPicture = picture;
        if (c.picture.endsWith('.jpg')) {
          kitPicture = path.join(dir, 'decoded.png');
          await browserPixels(page, fs.readFileSync(picture), kitPicture);
        }
        const kit = kitFit(dir, kitPicture, paletteFile, shown.crop, c);
        assert.ok(fitted.equals(kit), 'the page\'s portrait is morvkit\'s');

        // Used as the input, it is recoloured as the tool recolours it.
        await page.click('#use-fitted');
        await h.waitForRun(page, 1);
        const s = await h.shown(page);
        const stem = c.picture.replace(/\.[^.]*$/, '');
        assert.equal(s.download, `${stem}-portrait-recoloured.gif`);
        const result = await page.evaluate(async (url) => Array.from(new Uint8Array(
          await (await fetch(url)).arrayBuffer())), s.result);
        fs.writeFileSync(path.join(dir, `${stem}-portrait.gif`), fitted);
        const tool = h.runTool(dir, [`${stem}-portrait-recoloured.gif`, `${stem}-portrait.gif`,
          'own-template.gif']);
        assert.equal(s.log, tool.stdout);
        assert.ok(Buffer.from(result).equals(
          fs.readFileSync(path.join(dir, `${stem}-portrait-recoloured.gif`))));
        assert.deepEqual(page.errors, []);
        await page.close();
      });
    }
  });

test('the crop moves by keyboard and by drag, and each square is the one morvkit takes',
  async (t) => {
    const dir = h.tempDir(t);
    const [picture] = h.makePictures(dir, [{ name: 'wide.png', size: [300, 200] }]);
    fs.writeFileSync(path.join(dir, 'samples.gif'), inputGif);
    const browser = await h.launch(t);
    const page = await h.openPage(browser, server.url);
    // All of it works offline, once the page is loaded.
    await page.setOfflineMode(true);
    await choosePicture(page, picture);
    let shown = await h.waitForFit(page, 0);
    const square = (crop) => {
      const [x, y, size] = crop.split(',').map(Number);
      return { x, y, size };
    };
    const dragBy = async (dx, dy) => {
      const box = await (await page.$('#crop')).boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx / 2, y + dy / 2);
      await page.mouse.move(x + dx, y + dy);
      await page.mouse.up();
    };
    const keys = (id, ...presses) => async () => {
      await page.focus(id);
      for (const key of presses) await page.keyboard.press(key);
    };
    const shiftDown = async () => {
      await page.focus('#crop');
      await page.keyboard.down('Shift');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.up('Shift');
    };
    const steps = [
      { name: 'smaller by five', act: keys('#crop-size', ...Array(5).fill('ArrowLeft')),
        moved: (a, b) => b.size === a.size - 5 },
      { name: 'a step right', act: keys('#crop', 'ArrowRight'),
        moved: (a, b) => b.x === a.x + Math.round(a.size / 20) && b.y === a.y },
      { name: 'a pixel down', act: shiftDown, moved: (a, b) => b.y === a.y + 1 && b.x === a.x },
      { name: 'dragged left and down', act: () => dragBy(-60, 40),
        moved: (a, b) => b.x < a.x && b.y > a.y && b.size === a.size },
      { name: 'dithered', act: keys('#dither', 'Space'), moved: (a, b) => b.x === a.x,
        dither: true },
    ];
    for (const step of steps) {
      const before = square(shown.crop);
      await step.act();
      shown = await h.waitForFit(page, shown.fits);
      const now = square(shown.crop);
      assert.ok(step.moved(before, now), `${step.name}: ${JSON.stringify([before, now])}`);
      const kit = kitFit(dir, picture, 'samples.gif', shown.crop, { dither: step.dither });
      assert.ok(Buffer.from(shown.bytes).equals(kit), `${step.name}: the square morvkit takes`);
    }
    assert.deepEqual(page.errors, []);
  });

test('the chosen palette is saved as the palette files morvkit writes', async (t) => {
  const dir = h.tempDir(t);
  fs.writeFileSync(path.join(dir, 'own-template.gif'), ownTemplate());
  fs.writeFileSync(path.join(dir, 'samples.gif'), inputGif);
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await h.choose(page, 'template', path.join(dir, 'own-template.gif'));
  for (const [whose, gif] of [['template', 'own-template'], ['samples', 'samples']]) {
    await pickPalette(page, whose);
    await page.waitForFunction((name) => document.getElementById('palette-act')
      .getAttribute('download') === name, {}, `${gif}.act`);
    for (const ext of ['gpl', 'pal', 'act']) {
      const bytes = await page.evaluate(async (id) => Array.from(new Uint8Array(await (await fetch(
        document.getElementById(id).href)).arrayBuffer())), `palette-${ext}`);
      h.runKit(dir, ['palette', `${gif}.gif`, `kit.${ext}`]);
      assert.ok(Buffer.from(bytes).equals(fs.readFileSync(path.join(dir, `kit.${ext}`))),
        `${whose}'s .${ext}`);
    }
  }
});

test('differing colour tables of input and template are told beside them', async (t) => {
  const dir = h.tempDir(t);
  fs.writeFileSync(path.join(dir, 'own-template.gif'), ownTemplate());
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  const note = () => page.$eval('#tables-note', (e) => (e.hidden ? null : e.textContent));
  await page.click('#samples');
  await h.waitForRun(page, 1);
  assert.equal(await note(), null, 'the samples share one table');
  await h.choose(page, 'template', path.join(dir, 'own-template.gif'));
  await h.waitForRun(page, 2);
  const text = await note();
  assert.match(text, /colour tables differ/);
  assert.match(text, /template's indices through the input's colours/);
});

test('pictures the page cannot take are refused in plain words, and the next one is fitted',
  async (t) => {
    const dir = h.tempDir(t);
    const [good, tall] = h.makePictures(dir, [{ name: 'good.png', size: [120, 130] },
      { name: 'tall.png', size: [1, 20000] }]);
    const notes = path.join(dir, 'notes.png');
    fs.writeFileSync(notes, 'This is a text file.\n');
    const browser = await h.launch(t);
    const page = await h.openPage(browser, server.url);
    const huge = async () => page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(64 * 1024 * 1024 + 1)], 'huge.png'));
      document.getElementById('picture-pane').dispatchEvent(
        new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    const refusals = [
      { name: 'not a picture', act: () => choosePicture(page, notes), says: /cannot read/ },
      { name: 'taller than 16384', act: () => choosePicture(page, tall),
        says: /1 × 20000 pixels.*16384 pixels a side/ },
      { name: 'over 64 MiB', act: huge, says: /larger than 64 MiB/ },
    ];
    let shown = { fits: 0 };
    for (const r of refusals) {
      await r.act();
      shown = await h.waitForFit(page, shown.fits);
      const box = await page.$eval('#picture-refusal', (e) => (e.hidden ? null : e.textContent));
      assert.match(box, r.says, r.name);
      assert.equal(shown.bytes, null, `${r.name}: no portrait`);
      await choosePicture(page, good);
      shown = await h.waitForFit(page, shown.fits);
      assert.equal(await page.$eval('#picture-refusal', (e) => e.hidden), true);
      assert.equal(shown.crop, '0,5,120', `${r.name}: the next picture is fitted`);
    }
    assert.deepEqual(page.errors, []);
  });

test('at phone width the picture\'s panes stack and nothing overflows', async (t) => {
  const dir = h.tempDir(t);
  const [picture] = h.makePictures(dir, [{ name: 'photo.png', size: [150, 100] }]);
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url, { width: 360, height: 780, deviceScaleFactor: 1 });
  await choosePicture(page, picture);
  await h.waitForFit(page, 0);
  const m = await page.evaluate(() => {
    const rect = (id) => {
      const { top, bottom, right } = document.getElementById(id).getBoundingClientRect();
      return { top, bottom, right };
    };
    return { scroll: document.documentElement.scrollWidth, picture: rect('picture-pane'),
      fitted: rect('fitted-pane'), controls: rect('fit-controls') };
  });
  assert.ok(m.scroll <= 360, `page is ${m.scroll} px wide`);
  assert.ok(m.picture.bottom <= m.fitted.top && m.fitted.bottom <= m.controls.top,
    JSON.stringify(m));
});
