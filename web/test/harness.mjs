// What the browser tests share: the built page served from 127.0.0.1, a
// headless Chromium on a fresh profile, the built tool as the witness the
// page must agree with, and portraits made by editing the samples' bytes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const repoDir = path.resolve(webDir, '..');
export const siteDir = process.env.MORVPORT_SITE || path.join(webDir, 'build-wasm', 'site');
export const examples = path.join(repoDir, 'examples');

function onPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // not in this directory
      }
    }
  }
  return null;
}

// The system's Chromium: CHROMIUM_PATH, else chromium on PATH. Puppeteer's
// own browser download is never used.
export function chromiumPath() {
  const found = process.env.CHROMIUM_PATH || onPath(['chromium', 'chromium-browser']);
  if (!found) throw new Error('no Chromium: install Debian\'s chromium or set CHROMIUM_PATH');
  return found;
}

// The built tool: MORVPORT_TOOL, else the release or the dev build's.
export function toolPath() {
  const candidates = [
    process.env.MORVPORT_TOOL,
    path.join(repoDir, 'build-release', 'morvport'),
    path.join(repoDir, 'build', 'morvport'),
  ].filter(Boolean);
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) {
    throw new Error('no built morvport: run `cmake --workflow --preset dev` or set MORVPORT_TOOL');
  }
  return found;
}

// The built companion command: MORVKIT_TOOL, else the release or the dev
// build's.
export function kitPath() {
  const candidates = [
    process.env.MORVKIT_TOOL,
    path.join(repoDir, 'build-release', 'morvkit'),
    path.join(repoDir, 'build', 'morvkit'),
  ].filter(Boolean);
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) {
    throw new Error('no built morvkit: run `cmake --workflow --preset dev` or set MORVKIT_TOOL');
  }
  return found;
}

export function tempDir(t, prefix = 'morvport-web-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs the tool in `dir` as a user would: its standard output and status.
export function runTool(dir, args) {
  const run = spawnSync(toolPath(), args, { cwd: dir, encoding: 'latin1' });
  if (run.error) throw run.error;
  return { stdout: run.stdout, status: run.status };
}

// Runs morvkit in `dir`: its standard error and status.
export function runKitAsIs(dir, args) {
  const run = spawnSync(kitPath(), args, { cwd: dir, encoding: 'utf8' });
  if (run.error) throw run.error;
  return { stderr: run.stderr, status: run.status };
}

// Runs morvkit in `dir`; it must succeed.
export function runKit(dir, args) {
  const run = runKitAsIs(dir, args);
  if (run.status !== 0) throw new Error(`morvkit ${args.join(' ')}: ${run.stderr}`);
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.gif': 'image/gif',
};

// A plain static server over `dir` on a free port of 127.0.0.1.
export async function serve(dir) {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, name.endsWith('/') ? `${name}index.html` : name);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The built page served for the whole file: registers the hooks that check
// it was built and serve it before the first test and close it after the
// last. The returned object's `url` is set once the server is up.
export function serveSite() {
  const site = {};
  let server;
  before(async () => {
    assert.ok(fs.existsSync(path.join(siteDir, 'morvport.wasm')),
      `no built page in ${siteDir}: run web/build`);
    server = await serve(siteDir);
    site.url = server.url;
  });
  after(() => server?.close());
  return site;
}

export async function launch(t) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'morvport-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`,
  ];
  // Chromium refuses its sandbox to root, and CI runs as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    args,
    userDataDir: profile,
    defaultViewport: { width: 1100, height: 1000, deviceScaleFactor: 1 },
  });
  // The profile goes only once the browser has let go of it.
  t.after(async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  });
  return browser;
}

// A fresh page on the served site, ready to recolour.
export async function openPage(browser, url, viewport) {
  const page = await browser.newPage();
  if (viewport) await page.setViewport(viewport);
  return loadPage(page, url);
}

// The page's WebAssembly memories, each instance's whether the instance
// made it or was given it, in window.memories from the page's first script
// on. A memory never shrinks, so its size at any time is the most it held.
export async function openPageWatchingMemory(browser, url) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => {
    window.memories = [];
    const instantiate = WebAssembly.instantiate;
    WebAssembly.instantiate = async function watched(source, imports, ...rest) {
      const made = await instantiate.call(this, source, imports, ...rest);
      const instance = made instanceof WebAssembly.Instance ? made : made.instance;
      const given = Object.values(imports ?? {}).flatMap((module) => Object.values(module));
      for (const value of [...given, ...Object.values(instance.exports)]) {
        if (value instanceof WebAssembly.Memory && !window.memories.includes(value)) {
          window.memories.push(value);
        }
      }
      return made;
    };
  });
  return loadPage(page, url);
}

async function loadPage(page, url) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  page.errors = errors;
  return page;
}

// Waits until the page has shown its n-th run, a result or a refusal.
export async function waitForRun(page, n) {
  await page.waitForFunction((k) => document.body.dataset.runs === String(k), {}, n);
}

export async function choose(page, role, file) {
  const field = await page.$(`#${role}-file`);
  await field.uploadFile(file);
}

// Drops a file of `bytes` named `name` on the role's pane, as a user's drag
// from the desktop would.
export async function drop(page, role, name, bytes) {
  await page.evaluate((r, n, b) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(b)], n, { type: 'image/gif' }));
    document.getElementById(`${r}-pane`).dispatchEvent(
      new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, role, name, Array.from(bytes));
}

// What the page shows now: its tool lines and each pane's refusal.
export async function shown(page) {
  return page.evaluate(() => {
    const refusal = (role) => {
      const box = document.getElementById(`${role}-refusal`);
      return box.hidden ? null : {
        plain: box.querySelector('.plain').textContent,
        tool: box.querySelector('.tool').textContent,
      };
    };
    return {
      log: document.getElementById('log').textContent,
      input: refusal('input'),
      template: refusal('template'),
      output: refusal('output'),
      result: document.getElementById('result-img').getAttribute('src'),
      download: document.getElementById('download').getAttribute('download'),
    };
  });
}

// Lets the page's downloads land in `dir`.
export async function downloadTo(page, dir) {
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
}

// The names of the finished downloads in `dir`, once there is one.
export async function downloaded(dir) {
  for (let tries = 0; tries < 200; tries++) {
    const names = fs.readdirSync(dir).filter((n) => !n.endsWith('.crdownload'));
    if (names.length) return names;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('no download arrived');
}

// ---- Portraits made from the samples ------------------------------------

export const sample = (name) => fs.readFileSync(path.join(examples, name));

// Offsets in a GIF whose global table comes right after the screen
// descriptor: the table's end and the first Image Descriptor.
function layout(bytes) {
  const flags = bytes[10];
  const tableEnd = 13 + (flags & 0x80 ? 3 << ((flags & 7) + 1) : 0);
  let at = tableEnd;
  while (bytes[at] === 0x21) {
    at += 2;
    while (bytes[at] !== 0) at += bytes[at] + 1;
    at += 1;
  }
  if (bytes[at] !== 0x2c) throw new Error('no Image Descriptor where one was expected');
  return { tableEnd, descriptor: at };
}

export function withScreen(bytes, width, height) {
  const out = Buffer.from(bytes);
  out.writeUInt16LE(width, 6);
  out.writeUInt16LE(height, 8);
  return out;
}

export function withImageSize(bytes, width, height) {
  const out = Buffer.from(bytes);
  const { descriptor } = layout(out);
  out.writeUInt16LE(width, descriptor + 5);
  out.writeUInt16LE(height, descriptor + 7);
  return out;
}

// The same picture with only the first `colors` entries of its global table.
export function withColors(bytes, colors) {
  const { tableEnd } = layout(bytes);
  const size = Math.log2(colors) - 1;
  const head = Buffer.from(bytes.subarray(0, 13 + 3 * colors));
  head[10] = (head[10] & ~7) | size;
  return Buffer.concat([head, bytes.subarray(tableEnd)]);
}

// The same portrait made exactly `total` bytes long by a comment after its
// global table, in sub-blocks of up to 255 bytes, never leaving one byte
// over, too few for a block of its own.
export function withCommentTo(bytes, total) {
  const { tableEnd } = layout(bytes);
  const blocks = [];
  for (let left = total - bytes.length - 3; left > 0;) {
    const take = left - 256 === 1 ? 255 : Math.min(256, left);
    blocks.push(Buffer.from([take - 1]), Buffer.alloc(take - 1, 0x2e));
    left -= take;
  }
  return Buffer.concat([bytes.subarray(0, tableEnd), Buffer.from([0x21, 0xfe]), ...blocks,
    Buffer.from([0]), bytes.subarray(tableEnd)]);
}

// A header and a Trailer, no image.
export const noImage = Buffer.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 95, 0, 95, 0, 0, 0, 0, 0x3b]);
// A 95 x 95 image and no colour table anywhere; its data is a clear code and
// the end code at 3 bits (4 = 100, 5 = 101, packed low bit first: 0x2C).
export const noTable = Buffer.from([
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 95, 0, 95, 0, 0, 0, 0,
  0x2c, 0, 0, 0, 0, 95, 0, 95, 0, 0, 2, 1, 0x2c, 0, 0x3b,
]);

// Pillow, a decoder other than ours and the browser's, gives the tool's
// result as RGB.
export function decodeRgb(file) {
  const script = 'import sys; from PIL import Image\n'
    + 'im = Image.open(sys.argv[1]).convert("RGB")\n'
    + 'sys.stdout.write("%d %d\\n" % im.size); sys.stdout.flush()\n'
    + 'sys.stdout.buffer.write(im.tobytes())\n';
  const run = spawnSync('/usr/bin/python3', ['-c', script, file]);
  if (run.status !== 0) throw new Error(`Pillow could not decode ${file}: ${run.stderr}`);
  const nl = run.stdout.indexOf(10);
  const [width, height] = run.stdout.subarray(0, nl).toString().split(' ').map(Number);
  return { width, height, rgb: run.stdout.subarray(nl + 1) };
}

// Pictures made by Pillow in `dir`, each as `name` from a recipe: a size,
// a format, and what to draw, over a pattern or over the picture `from`
// scaled to that size; a JPEG may carry a camera's orientation mark, and
// takes Pillow's JPEG options from `jpeg`.
export function makePictures(dir, recipes) {
  const script = 'import json, math, sys\n'
    + 'from PIL import Image, ImageDraw\n'
    + 'for r in json.loads(sys.argv[1]):\n'
    + '    w, h = r["size"]\n'
    + '    if r.get("from"):\n'
    + '        im = Image.open(r["from"]).convert("RGBA").resize((w, h))\n'
    + '    else:\n'
    + '        im = Image.new("RGBA", (w, h))\n'
    + '        im.putdata([(int(128 + 120 * math.sin(x / 13)), int(128 + 100 * math.cos(y / 9)),\n'
    + '                     (x * y) % 256, 255) for y in range(h) for x in range(w)])\n'
    + '    d = ImageDraw.Draw(im)\n'
    + '    d.ellipse((w // 4, h // 4, 3 * w // 4, 3 * h // 4), fill=(230, 190, 160, 255))\n'
    + '    if r.get("clear_corner"):\n'
    + '        d.rectangle((0, 0, w // 5, h // 5), fill=(0, 0, 0, 0))\n'
    + '    if r["name"].endswith(".jpg"):\n'
    + '        exif = Image.Exif()\n'
    + '        if r.get("orientation"):\n'
    + '            exif[0x0112] = r["orientation"]\n'
    + '        im.convert("RGB").save(r["name"], quality=90, exif=exif, **r.get("jpeg", {}))\n'
    + '    elif r["name"].endswith(".gif"):\n'
    + '        im.convert("RGB").save(r["name"])\n'
    + '    else:\n'
    + '        im.save(r["name"])\n';
  const run = spawnSync('/usr/bin/python3', ['-c', script, JSON.stringify(recipes)], { cwd: dir });
  if (run.status !== 0) throw new Error(`Pillow could not make the pictures: ${run.stderr}`);
  return recipes.map((r) => path.join(dir, r.name));
}

// Waits until the picture part has shown more fits (or refusals) than
// `seen`, and returns the count and the last fit's square and GIF bytes.
export async function waitForFit(page, seen) {
  await page.waitForFunction((k) => Number(document.body.dataset.fits || 0) > k, {}, seen);
  // Changes still queued are fitted before this one counts as the last.
  await page.waitForFunction(() => !document.body.dataset.fitPending);
  return page.evaluate(async () => {
    const src = document.getElementById('fitted-img').getAttribute('src');
    const bytes = src ? Array.from(new Uint8Array(await (await fetch(src)).arrayBuffer())) : null;
    return { fits: Number(document.body.dataset.fits), crop: document.body.dataset.crop,
      bytes };
  });
}
