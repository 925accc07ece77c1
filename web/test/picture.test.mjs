// "Start from your own picture" in headless Chromium: PNG, JPEG and GIF
// pictures of other sizes made into portraits on the chosen palette, byte
// for byte as morvkit fit makes them of the same files, then recoloured as
// morvport recolours them; the crop moved by keyboard and by drag; the
// palette files; the note on differing colour tables; pictures refused in
// morvkit's words; phone width.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import * as h from './harness.mjs';

const server = h.serveSite();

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

// morvkit fit on `picture` with the page's last square and options.
function kitFit(dir, picture, paletteFile, crop, { dither, transparent = 0 }) {
  h.runKit(dir, ['fit', picture, '--palette', paletteFile, '--output', 'kit.gif', '--crop', crop,
    dither ? '--dither' : '--no-dither', '--transparent', String(transparent)]);
  return fs.readFileSync(path.join(dir, 'kit.gif'));
}

// The picture as the page shows it for cropping: the canvas's RGBA.
const preview = (page) => page.$eval('#original-canvas', (e) => ({ width: e.width,
  height: e.height, rgba: Array.from(e.getContext('2d').getImageData(0, 0, e.width, e.height).data) }));

// The mean difference of red and green between the preview and a picture's
// RGB, at the centres of an 8 x 8 grid laid over each: under 10 levels for
// the same picture scaled (a GIF's dithering the most), over 60 for the same
// turned. (The pictures
// drawn here vary smoothly in red and green; their blue is noise.)
function previewDistance(shown, picture) {
  let sum = 0;
  for (let gy = 0; gy < 8; gy++) {
    for (let gx = 0; gx < 8; gx++) {
      const at = (p, channels) => (Math.floor(((gy + 0.5) / 8) * p.height) * p.width
        + Math.floor(((gx + 0.5) / 8) * p.width)) * channels;
      const s = at(shown, 4);
      const d = at(picture, 3);
      for (let k = 0; k < 2; k++) sum += Math.abs(shown.rgba[s + k] - picture.rgb[d + k]);
    }
  }
  return sum / (8 * 8 * 2);
}

// Each picture is fitted as chosen, then again with the dithering turned the
// other way and the square made smaller and moved, and each time compared
// with morvkit fit on the very same file. `size` is the picture's as stored,
// which the largest square is centred in; a camera's orientation mark
// (`orientation` 6: turn a quarter clockwise) must not turn it.
const fits = [
  { name: 'a PNG with a transparent corner on the samples\' palette',
    make: { name: 'photo.png', size: [160, 120], clear_corner: true }, palette: 'samples',
    dither: false, transparent: 7 },
  { name: 'a JPEG on the template\'s palette, dithered',
    make: { name: 'photo.jpg', size: [200, 300] }, palette: 'template', dither: true },
  { name: 'a GIF on the samples\' palette', make: { name: 'photo.gif', size: [97, 240] },
    palette: 'samples', dither: false },
  { name: 'the README\'s photograph, a JPEG from a camera, dithered', example: 'photo.jpg',
    palette: 'samples', dither: true },
  { name: 'a JPEG marked as turned, taken as stored',
    make: { name: 'turned.jpg', size: [200, 120], orientation: 6 }, palette: 'samples',
    dither: false },
];

test('a picture becomes a portrait on the chosen palette, as morvkit and morvport make it',
  async (t) => {
    const browser = await h.launch(t);
    for (const c of fits) {
      await t.test(c.name, async () => {
        const dir = h.tempDir(t);
        let picture;
        if (c.example) {
          picture = path.join(dir, c.example);
          fs.copyFileSync(path.join(h.examples, c.example), picture);
        } else {
          [picture] = h.makePictures(dir, [c.make]);
        }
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
        if (c.make) {
          const [width, height] = c.make.size;
          const side = Math.min(width, height);
          assert.equal(shown.crop, `${(width - side) >> 1},${(height - side) >> 1},${side}`,
            'the largest square of the stored picture, centred');
          // What the user crops is the stored picture too: the preview's
          // colours follow Pillow's decoding of the file, point by point.
          const distance = previewDistance(await preview(page), h.decodeRgb(picture));
          assert.ok(distance < 16, `the picture shown is the stored one: ${distance}`);
        }

        let fitted = Buffer.from(shown.bytes);
        // The colour table is the chosen palette's, byte for byte.
        assert.equal(fitted[10] & 0x87, 0x87, 'a global table of 256 colours');
        assert.ok(table(fitted).equals(table(fs.readFileSync(path.join(dir, paletteFile)))));
        assert.deepEqual([fitted.readUInt16LE(6), fitted.readUInt16LE(8)], [95, 95]);
        assert.ok(fitted.equals(kitFit(dir, picture, paletteFile, shown.crop, c)),
          'the page\'s portrait is morvkit\'s');

        // The other dithering, and a smaller square a step to the right and
        // down: still morvkit's.
        const before = shown.crop;
        await page.click('#dither');
        await page.focus('#crop-size');
        for (let i = 0; i < 9; i++) await page.keyboard.press('ArrowLeft');
        await page.focus('#crop');
        await page.keyboard.press('ArrowRight');
        await page.keyboard.press('ArrowDown');
        shown = await h.waitForFit(page, shown.fits);
        assert.notEqual(shown.crop, before, 'the square moved');
        fitted = Buffer.from(shown.bytes);
        assert.ok(fitted.equals(kitFit(dir, picture, paletteFile, shown.crop,
          { ...c, dither: !c.dither })), 'the moved square\'s portrait is morvkit\'s');

        // Saved, and used as the input, under the picture's name and the
        // palette's (the samples' is input.gif's), and recoloured as the
        // tool recolours it.
        const stem = path.basename(picture).replace(/\.[^.]*$/, '');
        const portrait = `${stem}-on-${c.palette === 'samples' ? 'input' : 'own-template'}`;
        assert.equal(await page.$eval('#fitted-download', (e) => e.getAttribute('download')),
          `${portrait}.gif`);
        await page.click('#use-fitted');
        await h.waitForRun(page, 1);
        const s = await h.shown(page);
        assert.equal(s.download, `${portrait}-recoloured.gif`);
        const result = await page.evaluate(async (url) => Array.from(new Uint8Array(
          await (await fetch(url)).arrayBuffer())), s.result);
        fs.writeFileSync(path.join(dir, `${portrait}.gif`), fitted);
        const tool = h.runTool(dir, [`${portrait}-recoloured.gif`, `${portrait}.gif`,
          'own-template.gif']);
        assert.equal(s.log, tool.stdout);
        assert.ok(Buffer.from(result).equals(
          fs.readFileSync(path.join(dir, `${portrait}-recoloured.gif`))));
        assert.deepEqual(page.errors, []);
        await page.close();
      });
    }
  });

// A picture at morvkit's size limit, of the kind that costs its decoder
// the most memory of a JPEG (progressive, colour not subsampled): some 450 MB
// of the page's memory, which the page must have as morvkit has it.
test('a picture at morvkit\'s size limit becomes morvkit\'s portrait', async (t) => {
  const dir = h.tempDir(t);
  const [width, height] = [8192, 4096];
  const [photo] = h.makePictures(dir, [{ name: 'large.jpg', size: [width, height],
    from: path.join(h.examples, 'photo.jpg'), jpeg: { progressive: true, subsampling: 0 } }]);
  fs.writeFileSync(path.join(dir, 'samples.gif'), inputGif);
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await choosePicture(page, photo);
  const shown = await h.waitForFit(page, 0);
  assert.equal(shown.crop, `${(width - height) / 2},0,${height}`);
  assert.ok(Buffer.from(shown.bytes).equals(kitFit(dir, photo, 'samples.gif', shown.crop,
    { dither: false })));
  assert.deepEqual(page.errors, []);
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

// The samples' palette is input.gif's, and named so, as morvkit names it.
test('the chosen palette is saved as the palette files morvkit writes', async (t) => {
  const dir = h.tempDir(t);
  fs.writeFileSync(path.join(dir, 'own-template.gif'), ownTemplate());
  fs.writeFileSync(path.join(dir, 'input.gif'), inputGif);
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await h.choose(page, 'template', path.join(dir, 'own-template.gif'));
  for (const [whose, gif] of [['template', 'own-template'], ['samples', 'input']]) {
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

// Each refusal is morvkit's own, on a file of the same name: its line, word
// for word, and its reason in plain words.
test('pictures morvkit refuses are refused in its words, and the next one is fitted',
  async (t) => {
    const dir = h.tempDir(t);
    const [good, tall, whole] = h.makePictures(dir, [{ name: 'good.png', size: [120, 130] },
      { name: 'tall.png', size: [1, 20000] }, { name: 'whole.jpg', size: [64, 48] }]);
    const write = (name, bytes) => {
      fs.writeFileSync(path.join(dir, name), bytes);
      return path.join(dir, name);
    };
    const jpeg = fs.readFileSync(whole);
    const refusals = [
      { file: write('notes.png', 'This is a text file.\n'), says: /is not a PNG, JPEG or GIF/ },
      { file: tall, says: /is 1 x 20000 pixels.*16384 pixels a side/ },
      { file: write('cut.jpg', jpeg.subarray(0, jpeg.length >> 1)), says: /damaged or cut short/ },
      { file: write('empty.gif', h.noImage), says: /holds no image/ },
      // One byte past the most morvkit reads.
      { file: write('huge.png', Buffer.alloc(64 * 1024 * 1024 + 1)), says: /larger than 64 MiB/ },
    ];
    fs.writeFileSync(path.join(dir, 'samples.gif'), inputGif);
    const browser = await h.launch(t);
    const page = await h.openPage(browser, server.url);
    let shown = { fits: 0 };
    for (const r of refusals) {
      const name = path.basename(r.file);
      await choosePicture(page, r.file);
      shown = await h.waitForFit(page, shown.fits);
      const box = await page.$eval('#picture-refusal', (e) => (e.hidden ? null : {
        plain: e.querySelector('.plain').textContent, tool: e.querySelector('.tool').textContent }));
      assert.ok(box, `${name}: refused`);
      assert.match(box.plain, r.says, name);
      const kit = h.runKitAsIs(dir, ['fit', name, '--palette', 'samples.gif', '--output', 'k.gif']);
      assert.equal(kit.status, 1, `${name}: morvkit refuses it too`);
      assert.equal(`${box.tool}\n`, kit.stderr, `${name}: morvkit's line`);
      assert.equal(shown.bytes, null, `${name}: no portrait`);
      await choosePicture(page, good);
      shown = await h.waitForFit(page, shown.fits);
      assert.equal(await page.$eval('#picture-refusal', (e) => e.hidden), true);
      assert.equal(shown.crop, '0,5,120', `${name}: the next picture is fitted`);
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
