// The proposal report page of a 10 000-photo shoot in Chromium, served by the real program:
// the time until the first screen of cards is drawn (goal 1.5 s) and the time from an
// "ausgrauen" click to the drawn change (goal 100 ms), while the rest of the cards is still
// being drawn and after it.
//
//   KALVO_APP=build/kalvo_tour_app KALVO_DEMO_SHOOT_TOOL=build/make_demo_shoot \
//     node bench/report_page_bench.mjs [photos]
//
// The report comes from an analysis of the demo shoot; its data block is replaced by a shoot of
// the given size built from the real records (tests/browser/report-fixtures.mjs). With
// KALVO_REPORT_ASSETS naming a folder, the page uses "proposals-v3.js" and "proposals-v3.css"
// from there instead (to compare two versions of the page on the same data).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  APP, analyze, makeShoot, openBrowser, readJson, serve, tempDir,
} from '../tests/browser/harness.mjs';
import { bigReportData, writeReportPage } from '../tests/browser/report-fixtures.mjs';

const PHOTOS = Number(process.argv[2] || 10_000);
const LOADS = 3;
const CLICKS = 7;
const LOAD_GOAL_MS = 1500;
const CLICK_GOAL_MS = 100;

if (!APP) {
  console.error('KALVO_APP und KALVO_DEMO_SHOOT_TOOL müssen gesetzt sein.');
  process.exit(2);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(0)} ms`;

// Records, from the first moment on, the frame in which the first card is drawn.
const FIRST_CARD_PROBE = `
  (() => {
    const probe = () => {
      if (document.querySelector('.proposal-card')) {
        requestAnimationFrame(() => { window.__firstScreenMs = performance.now(); });
        return;
      }
      requestAnimationFrame(probe);
    };
    requestAnimationFrame(probe);
  })();`;

// Clicks the grey-out button of card `index` and resolves with the time until the frame after
// the change has been drawn.
function clickTime(page, index) {
  return page.evaluate((n) => new Promise((resolve) => {
    const cards = document.querySelectorAll('.proposal-card');
    const card = cards[Math.min(n, cards.length - 1)];
    const before = card.classList.contains('is-disabled');
    const started = performance.now();
    card.querySelector('.card-toggle').click();
    requestAnimationFrame(() => setTimeout(() => {
      const changed = card.classList.contains('is-disabled') !== before;
      resolve(changed ? performance.now() - started : Number.NaN);
    }, 0));
  }), index);
}

async function main() {
  const work = tempDir('report-bench');
  let server = null;
  try {
    const shoot = await makeShoot(path.join(work, 'shoot'));
    const dir = await analyze(shoot, path.join(work, 'out'));
    const data = bigReportData(readJson(path.join(dir, 'route-proposals.json')), { photos: PHOTOS });
    const file = writeReportPage(dir, data, 'gross.html');
    if (process.env.KALVO_REPORT_ASSETS) {
      for (const name of ['proposals-v3.js', 'proposals-v3.css']) {
        fs.copyFileSync(path.join(process.env.KALVO_REPORT_ASSETS, name), path.join(dir, name));
      }
    }
    const bytes = fs.statSync(file).size;
    const gzipBytes = zlib.gzipSync(fs.readFileSync(file), { level: 6 }).length;
    server = await serve(dir);
    const tileOrigin = new URL(data.mapTiles.urlTemplate.replace(/\{[a-z]\}/g, '0')).origin;
    const url = `${server.url}gross.html`;

    const loads = [];
    const allDrawn = [];
    const busyClicks = [];
    const idleClicks = [];
    let elements = 0;
    for (let run = 0; run < LOADS; run += 1) {
      const browser = await openBrowser({ tileOrigin });
      try {
        const { page } = browser;
        await page.addInitScript(FIRST_CARD_PROBE);
        await page.goto(url, { waitUntil: 'commit' });
        await page.waitForFunction(() => typeof window.__firstScreenMs === 'number', null, { timeout: 120_000 });
        loads.push(await page.evaluate(() => window.__firstScreenMs));
        // A click while the rest of the cards is still being drawn.
        busyClicks.push(await clickTime(page, 3));
        // (A page that marks nothing has drawn all cards at once.)
        await page.waitForFunction(() => (document.getElementById('date-sections').dataset.drawn || 'all') === 'all',
          null, { timeout: 120_000, polling: 50 });
        allDrawn.push(await page.evaluate(() => performance.now()));
        elements = await page.evaluate(() => document.getElementsByTagName('*').length);
        for (let k = 0; k < CLICKS; k += 1) {
          idleClicks.push(await clickTime(page, Math.floor((k + 1) * data.proposals.length / (CLICKS + 2))));
        }
        if (browser.errors.length) throw new Error(`Skriptfehler auf der Seite: ${browser.errors.join('; ')}`);
      } finally {
        await browser.close();
      }
    }

    const load = median(loads);
    const click = median(idleClicks);
    const busy = median(busyClicks);
    console.log(`Vorschlagsseite mit ${data.stats.images} Fotos, ${data.proposals.length} Vorschlägen: `
      + `${(bytes / 1e6).toFixed(1)} MB (gzip ${(gzipBytes / 1e6).toFixed(1)} MB), ${elements} Elemente`);
    console.log(`Erster Bildschirm gezeichnet: ${ms(load)} (Median aus ${LOADS}; Ziel ${LOAD_GOAL_MS} ms; `
      + `Verhältnis ${(load / LOAD_GOAL_MS).toFixed(2)})`);
    console.log(`Alle Karten gezeichnet: ${ms(median(allDrawn))}`);
    console.log(`Klick auf „ausgrauen“ bis zur gezeichneten Änderung: ${ms(click)} (Median aus ${idleClicks.length}, `
      + `höchstens ${ms(Math.max(...idleClicks))}; Ziel ${CLICK_GOAL_MS} ms; Verhältnis ${(click / CLICK_GOAL_MS).toFixed(2)})`);
    console.log(`… während die übrigen Karten noch gezeichnet werden: ${ms(busy)} (Median aus ${busyClicks.length})`);
    const met = load <= LOAD_GOAL_MS && click <= CLICK_GOAL_MS && busy <= CLICK_GOAL_MS;
    console.log(met ? 'Ziele erreicht.' : 'Ziele NICHT erreicht.');
  } finally {
    await server?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
