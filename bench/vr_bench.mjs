// Frame times of the tour in a headset, run by hand in headless Chromium with an emulated
// headset (the tests' WebXR emulation, a Quest 3) against the real local server. A tour of
// eleven scenes of 5376×2688 pixels (shown at the headset's limit of 4096) is walked ten steps
// on the controller's "Weiter" button, once with neighbours decoded ahead and once without,
// each in a fresh browser, and prints in one run:
//  - the longest frame during the walk (the gap between two frames; in the emulation the
//    graphics are drawn in software, so their pace is the machine's, not a headset's), and how
//    many frames took more than twice the median,
//  - our own work within one frame (input, the strip of a picture uploaded, drawing submitted),
//    longest and how often above a 90 Hz headset's budget of 11.1 ms,
//  - the time from the button to the new scene shown (median and longest),
// and the ratios without/with fetching ahead.
//
//   KALVO_APP=build/kalvo_tour_app node bench/vr_bench.mjs
import fs from 'node:fs';
import path from 'node:path';
import { APP, openBrowser, serve, tempDir, waitForScene } from '../tests/browser/harness.mjs';
import { emulateHeadset, rowSite } from '../tests/browser/vr-fixtures.mjs';

const STEPS = 10;
/** A visitor looks about a moment at each scene; fetching ahead works meanwhile. */
const LOOK_MS = 1500;

if (!APP) {
  console.error('KALVO_APP muss auf das gebaute kalvo_tour_app zeigen.');
  process.exit(2);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;

async function walk(url, prefetch) {
  const browser = await openBrowser();
  const { page, context } = browser;
  try {
    await emulateHeadset(context);
    await page.goto(url);
    await waitForScene(page, 'a', 120_000);
    if (!prefetch) await page.evaluate(() => { window.__kalvoViewer.vrPrefetch = false; });
    await page.locator('#kv-vr-button').click();
    await page.waitForFunction(() => window.__kalvoViewer.vr?.scene === 'a', null, { timeout: 120_000 });
    await page.waitForTimeout(LOOK_MS);
    await page.evaluate(() => window.__kalvoViewer.vr.resetFrameStats());
    const steps = [];
    for (let i = 0; i < STEPS; i += 1) {
      const target = String.fromCharCode(98 + i);
      const took = await page.evaluate(async (wanted) => {
        const frame = () => new Promise((done) => requestAnimationFrame(done));
        const controller = window.__xrDevice.controllers.right;
        const at = performance.now();
        controller.updateButtonValue('a-button', 1);
        await frame();
        await frame();
        controller.updateButtonValue('a-button', 0);
        while (window.__kalvoViewer.vr.scene !== wanted) await frame();
        const shown = window.__kalvoViewer.events.find((e) => e.type === 'vr-scene' && e.scene === wanted);
        return shown.at - at;
      }, target);
      steps.push(took);
      await page.waitForTimeout(LOOK_MS);
    }
    const { intervals, works } = await page.evaluate(() => window.__kalvoViewer.vr.frameStats());
    if (browser.errors.length) throw new Error(`Fehler auf der Seite: ${browser.errors.join('; ')}`);
    return { steps, intervals, works };
  } finally {
    await browser.close();
  }
}

function report(name, run) {
  const longest = Math.max(...run.intervals);
  const longestWork = Math.max(...run.works);
  const pace = median(run.intervals);
  const missed = run.intervals.filter((v) => v > 2 * pace).length;
  const overBudget = run.works.filter((v) => v > 1000 / 90).length;
  console.log(`  ${name}: längster Frame ${ms(longest)} (Median ${ms(pace)}, länger als das Doppelte: ${missed} `
    + `von ${run.intervals.length}); eigene Arbeit in einem Frame höchstens ${ms(longestWork)}, `
    + `über 11,1 ms (90 Hz): ${overBudget}; Schritt bis zur neuen Szene Median ${ms(median(run.steps))}, `
    + `längster ${ms(Math.max(...run.steps))}`);
  return { longest, step: median(run.steps) };
}

const work = tempDir('vr-bench');
try {
  await rowSite(work, { count: STEPS + 1, width: 5376, noise: 40, quality: 90 });
  const megabytes = fs.statSync(path.join(work, 'panoramas/A.JPG')).size / 1e6;
  const server = await serve(work);
  try {
    const ahead = await walk(server.url, true);
    const without = await walk(server.url, false);
    console.log(`Rundgang in der Brille (emuliert), ${STEPS} Schritte, Panoramen 5376×2688 (${megabytes.toFixed(1)} MB), ein Lauf:`);
    const a = report('mit Vorladen ', ahead);
    const b = report('ohne Vorladen', without);
    console.log(`  Verhältnis ohne/mit Vorladen: längster Frame ${(b.longest / a.longest).toFixed(2)}, `
      + `Schritt ${(b.step / a.step).toFixed(2)}`);
  } finally {
    await server.stop();
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
