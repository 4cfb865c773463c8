// A PNG of a page as headless Chromium draws it, e.g. a review page for the README:
//
//   node tests/browser/screenshot.mjs PAGE.html OUT.png [WIDTH [HEIGHT]]
//
// WIDTH is the window's width (default 1280); HEIGHT the height of the picture from
// the top of the page (default 900; "full" for the whole page).
import fs from 'node:fs';
import { Browser, findChromium } from './chromium.mjs';

const [page, out, widthText = '1280', heightText = '900'] = process.argv.slice(2);
if (!page || !out) {
  console.error('usage: node screenshot.mjs PAGE.html OUT.png [WIDTH [HEIGHT|full]]');
  process.exit(2);
}
const chromium = findChromium();
if (!chromium) {
  console.error('chromium is not installed (Debian package chromium)');
  process.exit(2);
}
const width = Number(widthText);
const browser = await Browser.launch(chromium, { width, height: 900 });
try {
  const tab = await browser.newPage();
  await tab.open(page);
  const full = await tab.evaluate('document.documentElement.scrollHeight');
  const height = heightText === 'full' ? full : Math.min(Number(heightText), full);
  const { data } = await tab.send('Page.captureScreenshot',
    { format: 'png', captureBeyondViewport: true, clip: { x: 0, y: 0, width, height, scale: 1 } });
  fs.writeFileSync(out, Buffer.from(data, 'base64'));
  console.log(`${out}: ${width} x ${height}`);
} finally {
  await browser.close();
}
