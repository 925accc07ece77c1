// Takes the README's pictures of the page, at a desktop width: each step of
// starting from a picture of one's own, then the whole page with that
// picture's portrait recoloured. The picture is made in the page, a blurred
// and grainy enlargement of the sample input on a backdrop, as a photograph
// of a face might look.
//
//   node screenshot.mjs [folder]
//
// writes into the folder (default: beside this script) screenshot.png (the
// whole page), screenshot-picture.png (the picture chosen), screenshot-crop.png
// (the crop moved, dithering on, the template's palette) and
// screenshot-recoloured.png (the portrait used as the input). Needs the built
// page (./build).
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
  await page.evaluate(async () => {
    const face = await createImageBitmap(await (await fetch('input.gif')).blob());
    const canvas = new OffscreenCanvas(640, 480);
    const ctx = canvas.getContext('2d');
    const sky = ctx.createLinearGradient(0, 0, 0, 480);
    sky.addColorStop(0, '#8fb3d9');
    sky.addColorStop(1, '#d9c7a3');
    ctx.fillStyle = sky;
    ctx.fillRect(0, 0, 640, 480);
    ctx.filter = 'blur(3px)';
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(face, 170, 40, 400, 400);
    ctx.filter = 'none';
    const image = ctx.getImageData(0, 0, 640, 480);
    // A fixed grain, so that the pictures are the same on every run.
    let seed = 1;
    for (let i = 0; i < image.data.length; i += 4) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      const grain = (seed >> 16) % 17 - 8;
      for (let c = 0; c < 3; c++) image.data[i + c] += grain;
    }
    ctx.putImageData(image, 0, 0);
    const data = new DataTransfer();
    data.items.add(new File([await canvas.convertToBlob({ type: 'image/png' })], 'photo.png',
      { type: 'image/png' }));
    document.getElementById('picture-pane').dispatchEvent(
      new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  let fits = await fitted(page, 0);
  await shoot(page, 'section.start', 'screenshot-picture.png');

  await h.drop(page, 'template', 'template.gif', h.sample('template.gif'));
  await page.waitForFunction(() => !document.querySelector('input[value=template]').disabled);
  await page.click('input[name=palette][value=template]');
  fits = await fitted(page, fits);
  await page.focus('#crop');
  for (let n = 0; n < 4; n++) await page.keyboard.press('ArrowRight');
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
