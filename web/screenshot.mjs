// Takes the README's pictures of the page, at a desktop width: each step of
// the recipe's "In the page", on the recipe's own photo (examples/photo.jpg)
// with its crop, then the whole page.
//
//   node screenshot.mjs [folder]
//
// writes into the folder (default: beside this script) screenshot.png (the
// whole page), screenshot-picture.png (the photo chosen), screenshot-crop.png
// (the crop on the face, dithering on) and screenshot-recoloured.png (the
// portrait used as the input and recoloured). Needs the built page (./build).
import path from 'node:path';

import * as h from './test/harness.mjs';

const dir = path.resolve(process.argv[2] || h.webDir);
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const server = await h.serve(h.siteDir);

async function fitted(page, seen) {
  return (await h.waitForFit(page, seen)).fits;
}

async function shoot(page, selector, name) {
  const section = await page.$(selector);
  const file = path.join(dir, name);
  await section.screenshot({ path: file });
  console.log(`wrote ${file}`);
}

try {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url, { width: 1000, height: 900, deviceScaleFactor: 1 });
  await h.drop(page, 'template', 'template.gif', h.sample('template.gif'));
  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'photo.jpg', { type: 'image/jpeg' }));
    document.getElementById('picture-pane').dispatchEvent(
      new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, Array.from(h.sample('photo.jpg')));
  let fits = await fitted(page, 0);
  await shoot(page, 'section.start', 'screenshot-picture.png');

  // The recipe's square, 136 pixels at (44, 0): its side by the slider, then
  // a pixel at a time by the keyboard.
  await page.$eval('#crop-size', (range) => {
    range.value = '136';
    range.dispatchEvent(new Event('input', { bubbles: true }));
  });
  fits = await fitted(page, fits);
  await page.focus('#crop');
  for (;;) {
    const [x, y] = (await page.evaluate(() => document.body.dataset.crop)).split(',').map(Number);
    const key = x > 44 ? 'ArrowLeft' : x < 44 ? 'ArrowRight' : y > 0 ? 'ArrowUp' : null;
    if (!key) break;
    await page.keyboard.down('Shift');
    await page.keyboard.press(key);
    await page.keyboard.up('Shift');
    fits = await fitted(page, fits);
  }
  await page.click('#dither');
  fits = await fitted(page, fits);
  await shoot(page, 'section.start', 'screenshot-crop.png');

  await page.click('#use-fitted');
  await h.waitForRun(page, 1);
  await shoot(page, 'section.panes', 'screenshot-recoloured.png');
  const whole = path.join(dir, 'screenshot.png');
  await page.screenshot({ path: whole, fullPage: true });
  console.log(`wrote ${whole}`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
  await server.close();
}
