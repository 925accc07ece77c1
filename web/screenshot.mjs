// Takes the README's picture of the page: the samples recoloured, at a
// desktop width. Usage: node screenshot.mjs [out.png] (default screenshot.png
// beside this script). Needs the built page (./build).
import path from 'node:path';

import * as h from './test/harness.mjs';

const out = path.resolve(process.argv[2] || path.join(h.webDir, 'screenshot.png'));
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const server = await h.serve(h.siteDir);
try {
  const browser = await h.launch(t);
  const page = await h.openPage(browser, server.url, { width: 1000, height: 900, deviceScaleFactor: 1 });
  await page.click('#samples');
  await h.waitForRun(page, 1);
  await page.screenshot({ path: out, fullPage: true });
  console.log(`wrote ${out}`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
  await server.close();
}
