// The recolouring page in headless Chromium: the result it offers, the
// refusals it shows against the built tool's own lines, hostile files,
// the pixels on screen, the keyboard, phone width, and working offline.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { PNG } from 'pngjs';

import * as h from './harness.mjs';

const server = h.serveSite();

const resultGif = h.sample('result.gif');
const inputGif = h.sample('input.gif');
const templateGif = h.sample('template.gif');

test('the samples, by keyboard alone, give the tool\'s result byte for byte', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  const dir = h.tempDir(t);
  await h.downloadTo(page, dir);

  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'samples');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle),
    'none', 'the focused button shows its focus');
  await page.keyboard.press('Enter');
  await h.waitForRun(page, 1);

  for (let presses = 0; presses < 20; presses++) {
    if (await page.evaluate(() => document.activeElement.id) === 'download') break;
    await page.keyboard.press('Tab');
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'download');
  await page.keyboard.press('Enter');

  const names = await h.downloaded(dir);
  assert.deepEqual(names, ['input-recoloured.gif']);
  assert.ok(fs.readFileSync(path.join(dir, names[0])).equals(resultGif));
  assert.deepEqual(page.errors, []);

  // The page's lines are the tool's on the same files, "Done." and all.
  const work = h.tempDir(t);
  fs.writeFileSync(path.join(work, 'input.gif'), inputGif);
  fs.writeFileSync(path.join(work, 'template.gif'), templateGif);
  const tool = h.runTool(work, ['input-recoloured.gif', 'input.gif', 'template.gif']);
  assert.equal(tool.status, 0);
  assert.equal((await h.shown(page)).log, tool.stdout);
});

// Each refusal of the tool, for the input and for the template. The page's
// lines must be the tool's own, run on files of the same names.
const good = { input: inputGif, template: templateGif };
const refusals = [
  { name: 'input is not a GIF', input: Buffer.from('This is a text file.\n'), culprit: 'input' },
  { name: 'template is not a GIF', template: Buffer.from('GIF'), culprit: 'template' },
  { name: 'input ends in its screen descriptor', input: inputGif.subarray(0, 9), culprit: 'input' },
  { name: 'input screen 100x95', input: h.withScreen(inputGif, 100, 95), culprit: 'input' },
  { name: 'template image 95x94', template: h.withImageSize(templateGif, 95, 94),
    culprit: 'template' },
  { name: 'input without image', input: h.noImage, culprit: 'input' },
  { name: 'template without image', template: h.noImage, culprit: 'template' },
  { name: 'input of 128 colours', input: h.withColors(inputGif, 128), culprit: 'input' },
  { name: 'template of 128 colours', template: h.withColors(templateGif, 128), culprit: 'template' },
  { name: 'template without colour table', template: h.noTable, culprit: 'template' },
  { name: 'both refused: the input is named', input: h.withColors(inputGif, 128),
    template: h.withScreen(templateGif, 100, 95), culprit: 'input' },
  { name: 'size comes before colours', input: h.withColors(h.withScreen(inputGif, 96, 95), 128),
    culprit: 'input' },
  // No storage holds an image 0 pixels wide that has rows: the tool stops
  // with status 1.
  { name: 'input image 0 pixels wide', input: h.withImageSize(inputGif, 0, 95), culprit: 'input',
    status: 1 },
  { name: 'template image 0 pixels wide', template: h.withImageSize(templateGif, 0, 1),
    culprit: 'template', status: 1 },
  { name: 'input 0 pixels wide and 0 high', input: h.withImageSize(inputGif, 0, 0),
    culprit: 'input' },
  { name: 'input cut short, template 0 pixels wide', input: inputGif.subarray(0, 800),
    template: h.withImageSize(templateGif, 0, 95), culprit: 'template', status: 1 },
];

test('every refusal shows the tool\'s own lines beside the file that caused it', async (t) => {
  const browser = await h.launch(t);
  const dir = h.tempDir(t);
  for (const [n, c] of refusals.entries()) {
    await t.test(c.name, async () => {
      const names = { input: `in-${n}.gif`, template: `tp-${n}.gif` };
      for (const role of ['input', 'template']) {
        fs.writeFileSync(path.join(dir, names[role]), c[role] || good[role]);
      }
      const outName = `in-${n}-recoloured.gif`;
      const tool = h.runTool(dir, [outName, names.input, names.template]);
      assert.equal(tool.status, c.status ?? 0);
      assert.ok(!fs.existsSync(path.join(dir, outName)), 'the tool refused this pair');

      const page = await h.openPage(browser, server.url);
      await h.choose(page, 'input', path.join(dir, names.input));
      await h.choose(page, 'template', path.join(dir, names.template));
      await h.waitForRun(page, 1);
      const s = await h.shown(page);
      assert.equal(s.log, tool.stdout);
      const message = tool.stdout.slice(tool.stdout.lastIndexOf('\n', tool.stdout.length - 2) + 1);
      for (const role of ['input', 'template', 'output']) {
        if (role === c.culprit) {
          assert.equal(s[role].tool, message.replace(/\n$/, ''));
          assert.match(s[role].plain, /\w/);
        } else {
          assert.equal(s[role], null, `no refusal beside the ${role}`);
        }
      }
      assert.equal(s.result, null);
      assert.equal(s.download, null);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
});

test('hostile files leave the page working, offline too', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await page.setOfflineMode(true);
  const dir = h.tempDir(t);
  fs.writeFileSync(path.join(dir, 'input.gif'), inputGif);
  fs.writeFileSync(path.join(dir, 'template.gif'), templateGif);
  const regress = path.join(h.repoDir, 'tests', 'regress');
  const hostile = fs.readdirSync(regress, { withFileTypes: true })
    .filter((d) => d.isDirectory())
    .flatMap((d) => fs.readdirSync(path.join(regress, d.name))
      .filter((n) => n.endsWith('.gif')).map((n) => path.join(regress, d.name, n)));
  assert.ok(hostile.length > 0);

  const good = { input: inputGif, template: templateGif };
  await h.drop(page, 'template', 'template.gif', templateGif);
  let runs = 0;
  const dropAndWait = async (role, name, bytes) => {
    await h.drop(page, role, name, bytes);
    await h.waitForRun(page, ++runs);
    return h.shown(page);
  };
  for (const file of hostile) {
    const name = path.basename(file);
    const bytes = fs.readFileSync(file);
    fs.writeFileSync(path.join(dir, name), bytes);
    for (const role of ['input', 'template']) {
      const names = { input: 'input.gif', template: 'template.gif', [role]: name };
      const tool = h.runTool(dir, [names.input.replace(/\.gif$/, '-recoloured.gif'), names.input,
        names.template]);
      const s = await dropAndWait(role, name, bytes);
      const box = s[role];
      assert.ok(box, `${name} as the ${role} is refused beside it`);
      assert.equal(s.log, tool.stdout, `${name} as the ${role}`);
      // A good pair right after it is recoloured as ever.
      const back = await dropAndWait(role, `${role}.gif`, good[role]);
      assert.ok(back.result, `a result after ${name} as the ${role}`);
    }
  }
  // Large images leave the instance's memory grown (a WebAssembly memory
  // never shrinks); the page starts afresh instead of keeping it.
  const large = fs.readFileSync(path.join(regress, 'slow', 'large-image-little-data.gif'));
  for (let n = 0; n < 16; n++) await dropAndWait('input', 'large.gif', large);
  await dropAndWait('input', 'input.gif', inputGif);
  const heap = Number(await page.evaluate(() => document.body.dataset.heapBytes));
  assert.ok(heap <= 32 * 1024 * 1024, `the page holds ${heap} bytes after large images`);

  // A file far beyond any portrait is refused by the page before it reaches
  // the tool's code, which the page could not give the room.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(16 * 1024 * 1024 + 1)], 'huge.gif'));
    document.getElementById('input-pane').dispatchEvent(
      new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await h.waitForRun(page, ++runs);
  const huge = await h.shown(page);
  assert.match(huge.input.plain, /larger than the page takes/);
  assert.equal(huge.input.tool, '');
  assert.equal(huge.result, null);

  // And the samples fetched with the page still work.
  await page.click('#samples');
  await h.waitForRun(page, ++runs);
  const src = (await h.shown(page)).result;
  const bytes = await page.evaluate(async (url) => Array.from(new Uint8Array(
    await (await fetch(url)).arrayBuffer())), src);
  assert.ok(Buffer.from(bytes).equals(resultGif));
  assert.deepEqual(page.errors, []);
});

// A portrait that declares a screen and an image of side x side pixels on
// the samples' 256 colours, with a few bytes of data: the clear code and the
// end code at 9 bits (256, then 257, low bit first: 00 03 02).
function declaring(side) {
  const size = [side & 0xff, side >> 8, side & 0xff, side >> 8];
  return Buffer.concat([
    Buffer.from('GIF89a'), Buffer.from([...size, 0xf7, 0, 0]), inputGif.subarray(13, 13 + 768),
    Buffer.from([0x2c, 0, 0, 0, 0, ...size, 0, 8, 3, 0x00, 0x03, 0x02, 0, 0x3b]),
  ]);
}

// The most a portrait's instance may grow to; a picture's may grow further.
const PORTRAIT_CEILING = 64 * 1024 * 1024;

// Within that ceiling a portrait declaring an image of 40000 x 40000 pixels,
// which would take 1.6 GB of the page's memory, is refused as the tool
// refuses it, and two portraits at the page's file limit are recoloured.
test('portraits are read within the portraits\' memory ceiling, as the tool reads them',
  async (t) => {
    const browser = await h.launch(t);
    const dir = h.tempDir(t);
    const huge = declaring(40000);
    const atLimit = 16 * 1024 * 1024;
    const cases = [
      { name: 'a huge image declared by the input', input: huge, culprit: 'input' },
      { name: 'a huge image declared by the template', template: huge, culprit: 'template' },
      { name: 'both at the file limit', input: h.withCommentTo(inputGif, atLimit),
        template: h.withCommentTo(templateGif, atLimit) },
    ];
    for (const [n, c] of cases.entries()) {
      await t.test(c.name, async () => {
        const names = { input: `in-${n}.gif`, template: `tp-${n}.gif` };
        fs.writeFileSync(path.join(dir, names.input), c.input || inputGif);
        fs.writeFileSync(path.join(dir, names.template), c.template || templateGif);
        const outName = `in-${n}-recoloured.gif`;
        const tool = h.runTool(dir, [outName, names.input, names.template]);
        assert.equal(tool.status, 0);

        const page = await h.openPageWatchingMemory(browser, server.url);
        await h.choose(page, 'input', path.join(dir, names.input));
        await h.choose(page, 'template', path.join(dir, names.template));
        await h.waitForRun(page, 1);
        const s = await h.shown(page);
        assert.equal(s.log, tool.stdout);
        if (c.culprit) {
          assert.equal(s[c.culprit].tool, `${names[c.culprit]} is not 95x95`);
          assert.equal(s.result, null);
        } else {
          const result = await page.evaluate(async (url) => Array.from(new Uint8Array(
            await (await fetch(url)).arrayBuffer())), s.result);
          assert.ok(Buffer.from(result).equals(fs.readFileSync(path.join(dir, outName))));
        }
        const sizes = await page.evaluate(() => window.memories.map((m) => m.buffer.byteLength));
        assert.ok(sizes.length >= 2, 'the portraits\' and the picture\'s instances were watched');
        for (const bytes of sizes) {
          assert.ok(bytes <= PORTRAIT_CEILING, `an instance's memory grew to ${bytes} bytes`);
        }
        // And the page recolours on.
        await page.click('#samples');
        await h.waitForRun(page, 2);
        assert.ok((await h.shown(page)).result);
        assert.deepEqual(page.errors, []);
        await page.close();
      });
    }
  });

test('the result on screen shows the tool\'s pixels in the palette\'s colours', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await page.click('#samples');
  await h.waitForRun(page, 1);
  const box = await page.evaluate(() => {
    const r = document.getElementById('result-img').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  const dir = h.tempDir(t);
  const shot = path.join(dir, 'page.png');
  await page.screenshot({ path: shot });
  const png = PNG.sync.read(fs.readFileSync(shot));
  const want = h.decodeRgb(path.join(h.examples, 'result.gif'));
  assert.equal(want.width, 95);
  assert.ok(box.width >= 2 * want.width, 'the result is scaled up');

  // The centre of each source pixel's square on screen.
  const scale = box.width / want.width;
  let wrong = 0;
  for (let y = 0; y < want.height; y++) {
    for (let x = 0; x < want.width; x++) {
      const sx = Math.floor(box.x + (x + 0.5) * scale);
      const sy = Math.floor(box.y + (y + 0.5) * scale);
      const at = 4 * (sy * png.width + sx);
      const w = 3 * (y * want.width + x);
      for (let c = 0; c < 3; c++) {
        if (Math.abs(png.data[at + c] - want.rgb[w + c]) > 2) wrong++;
      }
    }
  }
  assert.equal(wrong, 0, `${wrong} colour components differ from the tool's result`);

  // Crisp pixels: inside one source pixel's square the screen is one colour.
  const sy = Math.floor(box.y + 40.5 * scale);
  const left = Math.ceil(box.x + 40 * scale) + 1;
  const right = Math.floor(box.x + 41 * scale) - 2;
  for (let sx = left; sx <= right; sx++) {
    for (let c = 0; c < 3; c++) {
      assert.equal(png.data[4 * (sy * png.width + sx) + c], png.data[4 * (sy * png.width + left) + c]);
    }
  }
});

test('the colour-group chart outlines and numbers every group of the template', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  await h.choose(page, 'template', path.join(h.examples, 'template.gif'));
  await page.waitForFunction(() => document.querySelectorAll('#chart .swatch').length === 256);
  const chart = await page.evaluate(() => Array.from(document.querySelectorAll('#chart .swatch'),
    (cell) => ({ label: cell.textContent, title: cell.title, color: cell.style.backgroundColor,
      marks: [...cell.classList].filter((c) => c === 'keeps' || c === 'copied') })));
  // The groups' first indices carry their numbers, as the table has them.
  const labels = chart.flatMap((c, i) => (c.label ? [[i, Number(c.label)]] : []));
  assert.deepEqual(labels.slice(0, 4), [[11, 0], [16, 2], [24, 3], [32, 4]]);
  assert.equal(labels.length, 25);
  assert.deepEqual(labels.at(-1), [234, 24]);
  assert.match(chart[50].title, /group 1 \(50 to 50\)/);
  assert.match(chart[49].title, /group 6 \(48 to 55\)/);
  assert.match(chart[207].title, /in no group/);
  // The swatches are the template's own colours.
  const table = templateGif.subarray(13, 13 + 768);
  for (const i of [0, 11, 50, 100, 255]) {
    assert.equal(chart[i].color, `rgb(${table[3 * i]}, ${table[3 * i + 1]}, ${table[3 * i + 2]})`);
  }
  // The samples' darkest colour, 0, lies in no group: only the brightest,
  // 255, is marked, as the index where the input shows through.
  assert.deepEqual(chart.flatMap((c, i) => (c.marks.length ? [[i, ...c.marks]] : [])),
    [[255, 'keeps']]);
});

test('the chart marks the template\'s brightest and darkest colours as the recolouring finds them',
  async (t) => {
    // The darkest colour moved into group 2 (16 to 23); a second brightest
    // colour at 100, below 255, which then loses the tie.
    const bytes = Buffer.from(templateGif);
    const set = (i, v) => bytes.fill(v, 13 + 3 * i, 16 + 3 * i);
    set(0, 9);
    set(20, 0);
    set(100, 255);
    const dir = h.tempDir(t);
    fs.writeFileSync(path.join(dir, 'marked.gif'), bytes);
    const browser = await h.launch(t);
    const page = await h.openPage(browser, server.url);
    await h.choose(page, 'template', path.join(dir, 'marked.gif'));
    await page.waitForFunction(() => document.querySelectorAll('#chart .swatch').length === 256);
    const marks = await page.evaluate(() => Array.from(document.querySelectorAll('#chart .swatch'))
      .flatMap((c, i) => (c.classList.contains('keeps') ? [[i, 'keeps']]
        : c.classList.contains('copied') ? [[i, 'copied']] : [])));
    assert.deepEqual(marks, [[20, 'copied'], [100, 'keeps']]);
    assert.match(await page.$eval('#chart-note', (e) => e.textContent), /index 100 .*Index 20 /);
  });

test('at phone width nothing overflows and the panes stack', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url, { width: 360, height: 780, deviceScaleFactor: 1 });
  await page.click('#samples');
  await h.waitForRun(page, 1);
  const m = await page.evaluate(() => {
    const rect = (id) => {
      const { top, bottom, right } = document.getElementById(id).getBoundingClientRect();
      return { top, bottom, right };
    };
    return {
      scroll: document.documentElement.scrollWidth,
      input: rect('input-pane'), template: rect('template-pane'), result: rect('result-pane'),
      chart: rect('chart'),
    };
  });
  assert.ok(m.scroll <= 360, `page is ${m.scroll} px wide`);
  assert.ok(m.input.bottom <= m.template.top && m.template.bottom <= m.result.top,
    JSON.stringify(m));
  assert.ok(m.chart.right <= 360);
});

// The time from dropping the second portrait to the result being shown.
test('dropping the second portrait shows the result; timing', async (t) => {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url);
  const drop = (role, name, bytes) => h.drop(page, role, name, bytes);
  await drop('input', 'face.gif', inputGif);
  const shown = [];
  const pass = [];
  for (let n = 1; n <= 21; n++) {
    await drop('template', 'template.gif', templateGif);
    await h.waitForRun(page, n);
    const d = await page.evaluate(() => ({ ...document.body.dataset }));
    shown.push(Number(d.resultMs));
    pass.push(Number(d.passMs));
  }
  const s = await h.shown(page);
  assert.equal(s.download, 'face-recoloured.gif');
  assert.ok(s.result);
  const spread = (list) => {
    list.sort((a, b) => a - b);
    return `median ${list[10].toFixed(2)} ms (min ${list[0].toFixed(2)}, max ${list[20].toFixed(2)})`;
  };
  t.diagnostic(`drop to result shown: ${spread(shown)} over 21 drops`);
  t.diagnostic(`of which the recolouring run in WebAssembly: ${spread(pass)}`);
  t.diagnostic(`morvport.wasm: ${fs.statSync(path.join(h.siteDir, 'morvport.wasm')).size} bytes`);
});
