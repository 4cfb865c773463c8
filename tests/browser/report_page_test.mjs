// The review page in a real browser (headless Chromium): it is drawn, every finding
// it says it shows is in the rendered document, the overview's marks lead to their
// findings, every picture's two players load their files (the track and the listen
// file beside the page) and play 1.5 s from 0.5 s before the finding, nothing else
// is requested, and a page of 60,000 findings stays within 10 MB. Then a real album
// run: its album page links to every track's page and to the findings there, where
// the players of the real tracks load too. The time to draw the large page
// is measured and printed, never asserted (bench/report_page.sh compares it with its
// bound).
//
//   node report_page_test.mjs REPORT_SAMPLE WAVMEND_SAFE WAVGEN
//
// Exits 77 (skipped) when no Chromium is installed, 1 (failed) then when CI=true.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Browser, findChromium } from './chromium.mjs';

const [sample, safe, wavgen] = process.argv.slice(2).map((file) => path.resolve(file));
const chromium = findChromium();
if (!chromium) {
  // On CI a missing browser is a failure, not a skip.
  console.log(`chromium is not installed: ${process.env.CI === 'true' ? 'failed' : 'skipped'}`);
  process.exit(process.env.CI === 'true' ? 1 : 77);
}

let passed = 0, failed = 0;
function check(name, ok, detail = '') {
  if (ok) ++passed;
  else ++failed;
  console.log(`${ok ? 'ok' : 'FAILED'} - ${name}${ok || !detail ? '' : `: ${detail}`}`);
}

// A finding's suspect reasons (bits) as the table writes them.
const tags = (bits) => [[1, 'clipped'], [2, 'other-channel'], [4, 'dense']].filter(([b]) => bits & b).map(([, t]) => t).join(',');

// Writes a sample page and its list of findings: [{ frame, cls, channel, action }],
// the action followed by the suspect's reasons.
// The page is NAME.wav.html (a preview's: NAME.wav.preview.html), beside its track
// NAME.wav and its listen file.
function makePage(dir, name, args) {
  const page = path.join(dir, `${name}.wav${args.includes('--preview') ? '.preview' : ''}.html`);
  const list = path.join(dir, `${name}.txt`);
  const run = spawnSync(sample, [page, '--list', list, ...args], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${sample} failed: ${run.stderr}`);
  const findings = fs.readFileSync(list, 'utf8').trim().split('\n').map((line) => {
    const [frame, cls, channel, action, suspect] = line.split(' ');
    const reasons = tags(+suspect);
    return { frame, cls, channel, action: action.replaceAll('-', ' ') + (reasons ? ` ${reasons}` : '') };
  });
  return { page, findings };
}

// What the rendered document holds: the page's own count, the pictures (with the
// size of their drawn lines), the table lines and the overview's marks.
const readDocument = `(() => {
  const TAGS = ${tags.toString()};
  const shown = document.getElementById('shown').dataset;
  const figures = [...document.querySelectorAll('figure')].map((f) => {
    const lines = [...f.querySelectorAll('path[data-v]')].map((p) => p.getBBox());
    const reasons = TAGS(+f.dataset.suspect);
    return { id: f.id, frame: f.dataset.frame, cls: f.dataset.class, channel: f.dataset.channel,
             action: f.dataset.action + (reasons ? ' ' + reasons : ''), lines: lines.length,
             drawn: lines.every((b) => b.width > 200), caption: f.querySelector('figcaption').textContent };
  });
  const rows = [...document.querySelectorAll('#table b[id]')].map((b) => ({ id: b.id, text: b.textContent }));
  const marks = [...document.querySelectorAll('#overview a:not(.q)')].map((a) => {
    const r = a.querySelector('rect');
    return { href: a.getAttribute('href'), cls: r.getAttribute('class'), x: +r.getAttribute('x'), count: +r.dataset.count,
             first: +r.dataset.first, last: +r.dataset.last };
  });
  const suspectMarks = [...document.querySelectorAll('#overview a.q')].map((a) => a.getAttribute('href'));
  // A link within the page, or a player of the track or the listen file beside it.
  const beside = new RegExp('^[^/:]+\\.wav#t=');
  const own = (e) => (e.tagName.toLowerCase() === 'a' && (e.getAttribute('href') || '').startsWith('#')) ||
    (e.tagName.toLowerCase() === 'audio' && beside.test(e.getAttribute('src')));
  const elsewhere = [...document.querySelectorAll('[src],[href],link,script,iframe,object,embed')]
    .filter((e) => !own(e))
    .map((e) => e.outerHTML.slice(0, 120));
  return { shown: { pictures: +shown.pictures, findings: +shown.findings, table: +shown.table },
           shownText: document.getElementById('shown').textContent, figures, rows, marks, suspectMarks, elsewhere,
           resources: performance.getEntriesByType('resource').map((r) => r.name),
           height: document.documentElement.scrollHeight };
})()`;

function checkFindings(label, doc, findings) {
  check(`${label}: the page counts every finding`, doc.shown.findings === findings.length,
    `${doc.shown.findings} of ${findings.length}`);
  check(`${label}: as many pictures as it says`, doc.figures.length === doc.shown.pictures,
    `${doc.figures.length} drawn, ${doc.shown.pictures} said`);
  check(`${label}: as many table lines as it says`, doc.rows.length === doc.shown.table,
    `${doc.rows.length} lines, ${doc.shown.table} said`);
  const undrawn = doc.figures.filter((f) => f.lines !== 4 || !f.drawn).map((f) => f.id);
  check(`${label}: every picture has both channels before and after drawn`, undrawn.length === 0,
    undrawn.slice(0, 5).join(' '));

  // Each listed finding exactly once, as a picture or a table line, with its facts.
  const seen = new Map();
  for (const f of doc.figures) seen.set(f.id, `${f.frame} ${f.cls} ${f.channel} ${f.action}`);
  for (const r of doc.rows) {
    const [, frame, , cls, channel, ...action] = r.text.trim().split(/\s+/);
    if (seen.has(r.id)) seen.set(r.id, 'twice');
    else seen.set(r.id, `${frame} ${cls} ${channel} ${action.join(' ')}`);
  }
  const wrong = [];
  for (const f of findings) {
    const id = `f${f.frame}${f.channel === 'left' ? 'l' : f.channel === 'right' ? 'r' : ''}`;
    const want = `${f.frame} ${f.cls} ${f.channel} ${f.action}`;
    if (seen.get(id) !== want) wrong.push(`${id}: ${seen.get(id)} instead of ${want}`);
  }
  check(`${label}: every finding once, with its frame, class, channel and action`,
    wrong.length === 0 && seen.size === findings.length, wrong.slice(0, 3).join('; '));

  const counted = { s: 0, u: 0, x: 0 };
  for (const m of doc.marks) counted[m.cls] += m.count;
  const byClass = { sure: 0, unsure: 0, unremovable: 0 };
  for (const f of findings) ++byClass[f.cls];
  check(`${label}: the marks count every finding of each class`,
    counted.s === byClass.sure && counted.u === byClass.unsure && counted.x === byClass.unremovable,
    JSON.stringify({ counted, byClass }));
}

// Nothing but the page itself and the sound files beside it was asked for (the
// browser's own player draws its buttons from data URIs), and the browser logged
// nothing.
function checkSelfContained(label, page, doc) {
  const folder = page.url.slice(0, page.url.lastIndexOf('/') + 1);
  const outside = page.requests.filter((url) => url !== page.url && !url.startsWith('data:') &&
    !(url.startsWith(folder) && /^[^/]+\.wav$/.test(url.slice(folder.length))));
  check(`${label}: no request leaves the page`, outside.length === 0 && doc.resources.length === 0,
    [...outside, ...doc.resources].slice(0, 3).join(' '));
  check(`${label}: nothing in it points elsewhere`, doc.elsewhere.length === 0, doc.elsewhere.slice(0, 2).join(' '));
  check(`${label}: the browser reported no problem`, page.logs.length === 0,
    page.logs.slice(0, 2).map((e) => e.text).join(' | '));
}

// A screenshot that is not blank: a light page with many colours, and in it the
// colour of each class that the overview should show.
function checkDrawn(label, image, classes) {
  const colours = new Set();
  let ink = 0;
  const near = { sure: [0x0b, 0x6b, 0xcb], unsure: [0xd9, 0x8a, 0x00], unremovable: [0xc2, 0x3b, 0x22] };
  const found = { sure: 0, unsure: 0, unremovable: 0 };
  for (let at = 0; at < image.rgba.length; at += 4) {
    const [r, g, b] = [image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]];
    colours.add((r << 16) | (g << 8) | b);
    if (r + g + b < 600) ++ink;
    for (const [cls, [cr, cg, cb]] of Object.entries(near))
      if (Math.abs(r - cr) + Math.abs(g - cg) + Math.abs(b - cb) < 24) ++found[cls];
  }
  const share = ink / (image.width * image.height);
  check(`${label}: the screenshot is not blank`, colours.size > 100 && share > 0.05 && share < 0.7,
    `${colours.size} colours, ${(100 * share).toFixed(1)}% ink`);
  const missing = classes.filter((cls) => found[cls] < 20);
  check(`${label}: the marks of ${classes.join(', ')} are drawn`, missing.length === 0,
    `no ${missing.join(', ')} in ${JSON.stringify(found)}`);
}

// Every picture's two players: each a fragment of 1.5 s (at the rate the picture
// says), the track's from 0.5 s before the finding (moved to lie within the track),
// the listen file's its clip there; each source loads (loadedmetadata, readyState at
// least HAVE_METADATA), is long enough to hold its fragment, and stands at the
// fragment's start.
async function checkListening(label, page, pictures, trackHolds = 'after') {
  const players = await page.evaluate(`Promise.all([...document.querySelectorAll('figure')].flatMap((f) =>
    [...f.querySelectorAll('audio')].map((a) => new Promise((done) => {
      const d = a.closest('.listen').dataset, frame = +f.dataset.frame;
      const [, from, to] = a.getAttribute('src').match(/#t=([0-9.]+),([0-9.]+)$/) || [];
      const facts = { pass: a.className, file: a.getAttribute('src').split('#')[0], frame, first: +d.first,
                      frames: +d.frames, at: +d.at, rate: +d.rate, from: +from, to: +to };
      a.addEventListener('loadedmetadata', () => done({ ...facts, ok: true, duration: a.duration,
        state: a.readyState, time: a.currentTime }));
      a.addEventListener('error', () => done({ ...facts, ok: false, error: a.error && a.error.message }));
      a.preload = 'metadata';
      a.load();
    }))))`);
  check(`${label}: two players a picture`, players.length === 2 * pictures, `${players.length} for ${pictures}`);
  const wrong = players.filter((p) => {
    const fromTrack = p.pass === trackHolds;
    const start = fromTrack ? p.first : p.at;
    return !(Math.abs(p.to - p.from - 1.5) < 1e-6 && p.frames === 1.5 * p.rate && Math.abs(p.from * p.rate - start) < 0.5 &&
      p.file.endsWith('.listen.wav') !== fromTrack && p.first <= Math.max(0, p.frame - p.rate / 2));
  });
  check(`${label}: every player plays 1.5 s from 0.5 s before its finding`, wrong.length === 0,
    JSON.stringify(wrong.slice(0, 2)));
  const bad = players.filter((p) => !p.ok || p.state < 1 || p.duration + 1e-6 < p.to || Math.abs(p.time - p.from) > 1e-3);
  check(`${label}: every player's source loads and holds its fragment`, bad.length === 0, JSON.stringify(bad.slice(0, 2)));
}

// Where the page stands after following a link: the target must be in view and
// not hidden (under the table's sticky heading, say).
const targetInView = `(() => {
  const target = document.getElementById(location.hash.slice(1));
  if (!target) return { hash: location.hash, missing: true };
  const r = target.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 40), r.top + r.height / 2);
  return { hash: location.hash, top: r.top, bottom: r.bottom, height: innerHeight,
           visible: r.top >= -1 && r.bottom <= innerHeight + 1 && !!hit && target.contains(hit) };
})()`;
const settle = 'new Promise((done) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(done)), 200))';

async function reload(page) {
  const loaded = page.browser.waitFor(page.sessionId, 'Page.loadEventFired');
  await page.send('Page.navigate', { url: page.url });
  await loaded;
}

// A real mouse click on the middle of a mark scrolls its finding into view.
async function checkMarkClick(label, page, mark) {
  await reload(page);
  const box = await page.evaluate(`(() => {
    const r = document.querySelector('#overview a[href="${mark.href}"] rect').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  for (const type of ['mousePressed', 'mouseReleased'])
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
  await page.evaluate(settle);
  const where = await page.evaluate(targetInView);
  check(`${label}: a click on the ${mark.cls} mark at frame ${mark.first} shows its finding`,
    where.hash === mark.href && where.visible, JSON.stringify(where));
}

// Following a mark's link from the top of the page shows its finding.
async function checkMarkLink(label, page, mark) {
  await reload(page);
  await page.evaluate(`location.hash = ${JSON.stringify(mark.href)}`);
  await page.evaluate(settle);
  const where = await page.evaluate(targetInView);
  check(`${label}: the link of the ${mark.cls} mark at frame ${mark.first} shows its finding`,
    where.hash === mark.href && where.visible, JSON.stringify(where));
}

// The first, middle and last mark of each class (a middle one leads to a line deep
// in the table, where its heading stays at the top of the window); with apart, only
// marks that no other mark of their lane touches, so that a click meets only them.
function someMarks(doc, apart = false) {
  return ['s', 'u', 'x'].flatMap((cls) => {
    const lane = doc.marks.filter((m) => m.cls === cls);
    const of = apart ? lane.filter((m) => lane.every((n) => n === m || Math.abs(n.x - m.x) >= 3)) : lane;
    return [...new Set([of[0], of[Math.floor(of.length / 2)], of.at(-1)])].filter(Boolean);
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'report-page-'));
const browser = await Browser.launch(chromium);
try {
  const page = await browser.newPage();

  // A small page: every finding has a picture.
  const small = makePage(dir, 'small', ['--findings', '40', '--seconds', '30', '--seed', '5']);
  await page.open(small.page);
  let doc = await page.evaluate(readDocument);
  checkFindings('40 findings', doc, small.findings);
  check('40 findings: no suspect, no suspect mark', small.findings.every((f) => !/clipped|other|dense/.test(f.action)) &&
    doc.suspectMarks.length === 0);
  await checkListening('40 findings', page, doc.figures.length);
  checkSelfContained('40 findings', page, doc);
  checkDrawn('40 findings', await page.screenshot(path.join(dir, 'small.png')), ['sure', 'unsure', 'unremovable']);
  // A preview's page: the track holds "before", the listen file "after".
  const preview = makePage(dir, 'quiet', ['--findings', '40', '--seconds', '30', '--seed', '5', '--preview']);
  page.requests.length = 0;
  await page.open(preview.page);
  const previewDoc = await page.evaluate(readDocument);
  await checkListening('40 findings, preview', page, previewDoc.figures.length, 'before');
  checkSelfContained('40 findings, preview', page, previewDoc);
  await page.open(small.page);
  const apart = someMarks(doc, true);
  check('40 findings: marks of each class that stand apart', new Set(apart.map((m) => m.cls)).size === 3);
  for (const mark of apart) await checkMarkClick('40 findings', page, mark);

  // 60,000 findings in a 20-minute track: pictures of a few hundred, the rest in the table.
  const big = makePage(dir, 'big', ['--findings', '60000', '--seconds', '1200', '--seed', '9']);
  const bytes = fs.statSync(big.page).size;
  check('60,000 findings: the page is at most 10 MB', bytes <= 10_000_000, `${bytes} bytes`);
  page.requests.length = 0;
  page.logs.length = 0;
  const ms = await page.open(big.page);
  doc = await page.evaluate(readDocument);
  checkFindings('60,000 findings', doc, big.findings);
  check('60,000 findings: a table of the rest', doc.rows.length > 50000, `${doc.rows.length} lines`);
  // At 50 findings a second every repair is dense; the first pictures are the suspects.
  const suspects = big.findings.filter((f) => f.action.endsWith('dense'));
  check('60,000 findings: the suspects come first', suspects.length > 30000 &&
    doc.figures.slice(0, 30).every((f) => f.action === 'repaired dense') && doc.figures[30].action !== 'repaired dense',
    doc.figures.slice(28, 32).map((f) => f.action).join(' | '));
  check('60,000 findings: the overview marks suspects apart', doc.suspectMarks.length > 1000 &&
    doc.suspectMarks.every((href) => suspects.some((f) => href === `#f${f.frame}`)), `${doc.suspectMarks.length} marks`);
  await checkListening('60,000 findings', page, doc.figures.length);
  checkSelfContained('60,000 findings', page, doc);
  checkDrawn('60,000 findings', await page.screenshot(path.join(dir, 'big.png')), ['sure', 'unsure', 'unremovable']);
  console.log(`60,000 findings: ${bytes} bytes, drawn in ${ms.toFixed(0)} ms (measured, not a test; bound 3000 ms)`);

  // Marks that lead to pictures and marks that lead to table lines deep down.
  for (const mark of someMarks(doc)) await checkMarkLink('60,000 findings', page, mark);
  // Deep in the table its heading stays at the top of the window, over the lines.
  const heading = await page.evaluate(`(() => {
    const table = document.getElementById('table');
    scrollTo(0, table.offsetTop + table.offsetHeight / 2);
    return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const hit = document.elementFromPoint(60, 8);
      done(hit ? hit.closest('.th') !== null : false);
    })));
  })()`);
  check('60,000 findings: the table\'s heading stays in view over its lines', heading);

  // A real album run, in folders whose names need escaping in a URL.
  const album = path.join(dir, 'My album #1');
  const tracks = [path.join(album, 'CD 1', '01 a&b.wav'), path.join(album, "CD 2 (it's 100%)", '02 ?.wav')];
  tracks.forEach((track, k) => {
    fs.mkdirSync(path.dirname(track), { recursive: true });
    const made = spawnSync(wavgen, [track, '--seconds', String(3 - k), '--pops', '9', '--seed', String(3 + k), '--demo']);
    if (made.status !== 0) throw new Error(`wavgen failed: ${made.stderr}`);
  });
  const run = spawnSync(safe, ['-r', '--report', '/E:2', '/T:50', album], { cwd: dir, encoding: 'utf8' });
  check('album: the run', run.status === 0, `${run.status} ${run.stderr}`);
  page.requests.length = 0;
  page.logs.length = 0;
  await page.open(path.join(album, 'wavmend-album.html'));
  const albumDoc = await page.evaluate(`(() => ({
    tracks: [...document.querySelectorAll('#tracks tbody tr')].map((tr) => ({ track: tr.dataset.track,
      counts: [tr.dataset.sure, tr.dataset.unsure, tr.dataset.unremovable].join(' '), href: tr.querySelector('a').href })),
    pictures: [...document.querySelectorAll('figure')].map((f) => f.querySelector('figcaption a').href),
    listen: [...document.querySelectorAll('figure')].map((f) => (f.querySelector('.listen a') || {}).href),
    players: document.querySelectorAll('audio').length,
    resources: performance.getEntriesByType('resource').map((r) => r.name) }))()`);
  check('album: a row for each track', albumDoc.tracks.length === 2, JSON.stringify(albumDoc.tracks));
  check('album: nothing requested but the page', page.requests.every((url) => url === page.url || url.startsWith('data:')) &&
    albumDoc.resources.length === 0 && page.logs.length === 0, [...page.requests, ...page.logs.map((l) => l.text)].slice(0, 3).join(' '));
  check('album: suspects pictured', albumDoc.pictures.length > 10, `${albumDoc.pictures.length}`);
  check('album: each picture leads to its players on its track\'s page', albumDoc.listen.length === albumDoc.pictures.length &&
    albumDoc.listen.every((href, k) => href === albumDoc.pictures[k]) && albumDoc.players === 0,
    JSON.stringify(albumDoc.listen.slice(0, 2)));
  albumDoc.tracks.forEach((t, k) => {
    check(`album: track ${k + 1} links to its own page`, fileURLToPath(t.href) === tracks[k] + '.html', t.href);
  });
  // Each track's page, opened from its link, holds the counts of its row; the first
  // and the last picture lead to their findings there.
  for (const t of albumDoc.tracks) {
    await page.open(fileURLToPath(t.href));
    const counts = await page.evaluate(`(({ sure, unsure, unremovable }) => [sure, unsure, unremovable].join(' '))(document.getElementById('counts').dataset)`);
    check(`album: ${path.basename(t.track)}: the counts of its row`, counts === t.counts, `${counts} against ${t.counts}`);
    await checkListening(`album: ${path.basename(t.track)}`, page,
      await page.evaluate(`document.querySelectorAll('figure').length`));
  }
  for (const href of [albumDoc.pictures[0], albumDoc.pictures.at(-1)]) {
    const url = new URL(href);
    await page.open(fileURLToPath(url));
    const found = await page.evaluate(`!!document.getElementById(${JSON.stringify(decodeURIComponent(url.hash.slice(1)))})`);
    check(`album: ${url.hash} leads to its finding on its track's page`, found, href);
  }
} catch (error) {
  check('the browser run', false, error.stack);
} finally {
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
