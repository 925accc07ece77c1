// Many portraits at once in headless Chromium: every result in one zip
// archive, byte for byte the tool's on the same pair and named as the one
// pair's download is, each refusal beside its file in the tool's words, a
// hundred portraits without the instance's memory growing, and the zip
// library bundled as npm ships it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import * as h from './harness.mjs';

const server = h.serveSite();

const inputGif = h.sample('input.gif');
const templateGif = h.sample('template.gif');

// Python's zipfile, a reader other than the one that wrote it: each entry's
// name and bytes, after checking every entry's CRC.
function unzip(file) {
  const script = 'import json, sys, zipfile\n'
    + 'z = zipfile.ZipFile(sys.argv[1])\n'
    + 'bad = z.testzip()\n'
    + 'if bad: sys.exit("bad CRC: " + bad)\n'
    + 'print(json.dumps([[i.filename, z.read(i).hex()] for i in z.infolist()]))\n';
  const run = spawnSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`zipfile could not read ${file}: ${run.stderr}`);
  return JSON.parse(run.stdout).map(([name, hex]) => ({ name, bytes: Buffer.from(hex, 'hex') }));
}

async function chooseBatch(page, template, inputs) {
  await (await page.$('#batch-template')).uploadFile(template);
  await (await page.$('#batch-inputs')).uploadFile(...inputs);
}

// Waits until the page has shown its n-th batch.
async function waitForBatch(page, n) {
  await page.waitForFunction((k) => document.body.dataset.batches === String(k),
    { timeout: 120000 }, n);
}

// The list as shown: each file's name, the archive entry it became or its
// refusal, and the tool's lines for it.
const listed = (page) => page.$$eval('#batch-list li', (items) => items.map((li) => {
  const refusal = li.querySelector('.refusal');
  const tool = refusal && refusal.querySelector('.tool');
  return {
    name: li.dataset.name,
    saved: li.querySelector('.saved') && li.querySelector('.saved').textContent,
    plain: refusal && refusal.querySelector('.plain').textContent,
    tool: tool && tool.textContent,
    log: li.querySelector('.log') && li.querySelector('.log').textContent,
  };
}));

test('many portraits at once: the tool\'s results in one zip, each refusal in its words',
  async (t) => {
    const dir = h.tempDir(t);
    const write = (name, bytes) => {
      fs.writeFileSync(path.join(dir, name), bytes);
      return path.join(dir, name);
    };
    const tmpl = write('template.gif', templateGif);
    // Three portraits the tool takes (one named in more than ASCII), and
    // three it refuses: the wrong size, not a GIF, and no image at all.
    const inputs = [
      write('input.gif', inputGif),
      write('wide.gif', h.withScreen(inputGif, 100, 95)),
      write('result.gif', h.sample('result.gif')),
      write('notes.gif', 'This is a text file.\n'),
      write('portrét.gif', templateGif),
      write('empty.gif', h.noImage),
    ];
    const browser = await h.launch(t);
    const page = await h.openPage(browser, server.url);
    const downloads = h.tempDir(t);
    await h.downloadTo(page, downloads);

    await chooseBatch(page, tmpl, inputs);
    await waitForBatch(page, 1);
    const items = await listed(page);
    assert.deepEqual(items.map((i) => i.name), inputs.map((f) => path.basename(f)),
      'every file listed, in the order chosen');

    // Each pair as the tool runs it, in a folder of its own.
    const wanted = [];
    for (const [n, file] of inputs.entries()) {
      const name = path.basename(file);
      const stem = name.replace(/\.gif$/, '');
      const work = h.tempDir(t);
      fs.copyFileSync(file, path.join(work, name));
      fs.copyFileSync(tmpl, path.join(work, 'template.gif'));
      const out = `${stem}-recoloured.gif`;
      const tool = h.runTool(work, [out, name, 'template.gif']);
      assert.equal(tool.status, 0);
      const item = items[n];
      assert.equal(item.log, Buffer.from(tool.stdout, 'latin1').toString('utf8'),
        `${name}: the tool's lines`);
      if (fs.existsSync(path.join(work, out))) {
        assert.equal(item.saved, ` → ${out}`, `${name}: saved under the one pair's name`);
        assert.equal(item.plain, null);
        wanted.push({ name: out, bytes: fs.readFileSync(path.join(work, out)) });
      } else {
        const message = tool.stdout.slice(tool.stdout.lastIndexOf('\n', tool.stdout.length - 2) + 1);
        assert.equal(item.tool, message.replace(/\n$/, ''), `${name}: the tool's refusal`);
        assert.match(item.plain, /\w/);
        assert.equal(item.saved, null);
      }
    }
    assert.equal(wanted.length, 3);
    assert.match(await page.$eval('#batch-status', (e) => e.textContent), /^3 of 6 recoloured, 3 refused/);

    await page.click('#batch-download');
    const names = await h.downloaded(downloads);
    assert.deepEqual(names, ['recoloured-with-template.zip']);
    const entries = unzip(path.join(downloads, names[0]));
    assert.deepEqual(entries.map((e) => e.name), wanted.map((w) => w.name));
    for (const [n, e] of entries.entries()) {
      assert.ok(e.bytes.equals(wanted[n].bytes), `${e.name}: the tool's result byte for byte`);
    }
    assert.deepEqual(page.errors, []);
  });

test('a hundred portraits at once leave the instance\'s memory as a few left it', async (t) => {
  const dir = h.tempDir(t);
  // Portraits of 1 MiB each, a comment making up the size: a run that kept
  // any copy of its input in the instance would outgrow the memory that a
  // few runs need well before the hundredth.
  const big = h.withCommentTo(inputGif, 1024 * 1024);
  const file = (n) => path.join(dir, `p${String(n).padStart(3, '0')}.gif`);
  for (let n = 0; n < 100; n++) fs.writeFileSync(file(n), big);
  fs.writeFileSync(path.join(dir, 'template.gif'), templateGif);
  const work = h.tempDir(t);
  fs.writeFileSync(path.join(work, 'p.gif'), big);
  fs.writeFileSync(path.join(work, 'template.gif'), templateGif);
  assert.equal(h.runTool(work, ['p-recoloured.gif', 'p.gif', 'template.gif']).status, 0);
  const result = fs.readFileSync(path.join(work, 'p-recoloured.gif'));

  const browser = await h.launch(t);
  const page = await h.openPageWatchingMemory(browser, server.url);
  // Every memory the page's instances were given, each as large as it ever
  // grew: a run that outgrew its memory grows it, and one that outgrew the
  // slot's retiring size gets a fresh instance, a memory more.
  const memories = () => page.evaluate(() => window.memories.map((m) => m.buffer.byteLength));
  await chooseBatch(page, path.join(dir, 'template.gif'), [0, 1, 2].map(file));
  await waitForBatch(page, 1);
  const few = await memories();
  await (await page.$('#batch-inputs')).uploadFile(...Array.from({ length: 100 }, (_, n) => file(n)));
  await waitForBatch(page, 2);
  assert.deepEqual(await memories(), few, 'no memory grew and no instance was added');

  const zip = await page.evaluate(async () => Array.from(new Uint8Array(await (await fetch(
    document.getElementById('batch-download').href)).arrayBuffer())));
  fs.writeFileSync(path.join(work, 'all.zip'), Buffer.from(zip));
  const entries = unzip(path.join(work, 'all.zip'));
  assert.equal(entries.length, 100);
  for (const [n, e] of entries.entries()) {
    assert.equal(e.name, `p${String(n).padStart(3, '0')}-recoloured.gif`);
    assert.ok(e.bytes.equals(result), `${e.name}: the tool's result`);
  }
  assert.deepEqual(page.errors, []);
});

test('the bundled zip library is the browser build of the npm package named', () => {
  const bundled = fs.readFileSync(path.join(h.webDir, 'vendor', 'fflate.js'));
  const shipped = fs.readFileSync(path.join(h.webDir, 'node_modules', 'fflate', 'umd', 'index.js'));
  assert.ok(bundled.equals(shipped), 'web/vendor/fflate.js is node_modules/fflate/umd/index.js');
});
