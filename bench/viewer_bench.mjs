// Tour viewer benchmark, run by hand in headless Chromium against the real local server. For
// panoramas of 5376×2688 and 11008×5504 pixels it measures, in one run, this viewer against a
// bare Photo Sphere Viewer page (the same library, nothing else) on the same panorama and prints:
//  - first panorama: page opened → panorama loaded, and the ratio tour/bare (goal ≤ 1.1), with
//    the viewer's start bytes (its page, scripts and styles fetched before that panorama),
//  - a step to the neighbour already fetched ahead: click → texture ready and → fade done, and
//    the ratio tour/bare of the fade done (goal ≤ 1.2; the bare page fades as long as ours),
//  - what the browser needs just to fetch and decode the file (the floor of both),
//  - reading the whole file as text for its XMP block against reading the file's head.
//
//   KALVO_APP=build/kalvo_tour_app node bench/viewer_bench.mjs [runs]
//   (KALVO_VIEWER_DIST=other/webapp/dist measures another build of the viewer)
import fs from 'node:fs';
import path from 'node:path';
import {
  APP, makeViewerSite, openBrowser, serve, tempDir, waitForScene,
} from '../tests/browser/harness.mjs';
import { ORIGIN, chain, offset, paintPanorama } from '../tests/browser/viewer-fixtures.mjs';

const WEBAPP = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'webapp');
/** The fade of a step in the tour viewer; the bare page fades as long. */
const FADE_MS = 450;

const SIZES = [[5376, 2688], [11008, 5504]];
const RUNS = Number(process.argv[2] || 3);

if (!APP) {
  console.error('KALVO_APP muss auf das gebaute kalvo_tour_app zeigen.');
  process.exit(2);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (v) => `${v.toFixed(0).padStart(6)} ms`;

async function makeSite(dir, width, height) {
  const b = offset(ORIGIN, 90, 8);
  const gps = (p, heading) => ({ latitude: p.latitude, longitude: p.longitude, altitudeMeters: null, directionDegrees: heading });
  const scenes = chain([
    { id: 'a', file: 'A.JPG', title: 'Aufnahmepunkt 1', station: 'punkt-001', asset: 'panoramas/A.JPG', gps: gps(ORIGIN, 90) },
    { id: 'b', file: 'B.JPG', title: 'Aufnahmepunkt 2', station: 'punkt-002', asset: 'panoramas/B.JPG', gps: gps(b, 0) },
  ]);
  makeViewerSite(dir, { version: 1, title: 'Messung', startScene: 'a', floorplan: null, floors: [], stations: [], scenes },
    { 'leer.html': '<!doctype html><title>leer</title>' });
  // Noise like a camera's sensor, so the files are about as large as real ones.
  await paintPanorama(path.join(dir, 'panoramas/A.JPG'), { width, height, noise: 40, quality: 90 });
  await paintPanorama(path.join(dir, 'panoramas/B.JPG'), { width, height, noise: 40, quality: 90, rgb: [140, 90, 60] });
}

/**
 * A bare page of the panorama library, built with the viewer's own copy of it: shows A.JPG,
 * then (window.bareStep) fetches B.JPG into the library's cache and changes to it.
 */
async function buildBarePage(out) {
  const { build } = await import(path.join(WEBAPP, 'node_modules', 'vite', 'dist', 'node', 'index.js'));
  const src = tempDir('bare-src');
  fs.writeFileSync(path.join(src, 'bare.html'), '<!doctype html><html lang="de"><head><meta charset="utf-8">'
    + '<title>bare</title><style>html,body,#v{margin:0;width:100%;height:100%}</style></head>'
    + '<body><div id="v"></div><script type="module" src="./bare.js"></script></body></html>');
  fs.writeFileSync(path.join(src, 'bare.js'), `
    import { Cache, Viewer } from 'psv-core';
    import 'psv-core-css';
    const marks = window.bare = { loaded: [] };
    const viewer = new Viewer({ container: 'v', panorama: 'panoramas/A.JPG', navbar: false });
    viewer.addEventListener('panorama-loaded', () => marks.loaded.push(performance.now()));
    window.barePrefetch = () => viewer.textureLoader.loadFile('panoramas/B.JPG', undefined, 'panoramas/B.JPG');
    window.bareStep = async () => {
      const at = performance.now();
      await viewer.setPanorama('panoramas/B.JPG', { transition: { effect: 'fade', speed: ${FADE_MS}, rotation: false } });
      const ready = marks.loaded[marks.loaded.length - 1];
      return { ready: ready - at, shown: performance.now() - at };
    };
    window.Cache = Cache;
  `);
  const core = path.join(WEBAPP, 'node_modules', '@photo-sphere-viewer', 'core');
  await build({
    root: src,
    base: './',
    logLevel: 'error',
    resolve: { alias: { 'psv-core-css': path.join(core, 'index.css'), 'psv-core': path.join(core, 'index.module.js') } },
    build: { outDir: out, emptyOutDir: false, assetsDir: 'bare', rollupOptions: { input: path.join(src, 'bare.html') } },
  });
  fs.rmSync(src, { recursive: true, force: true });
}

/** The bare page: opened → first panorama loaded; then the change to the fetched neighbour. */
async function bareRun(url) {
  const browser = await openBrowser();
  const { page } = browser;
  try {
    await page.goto(`${url}bare.html`);
    await page.waitForFunction(() => window.bare?.loaded.length > 0, null, { timeout: 120_000 });
    const first = await page.evaluate(() => window.bare.loaded[0]);
    await page.evaluate(() => window.barePrefetch());
    await page.evaluate(() => new Promise((done) => setTimeout(done, 200)));
    const step = await page.evaluate(() => window.bareStep());
    return { first, switchReady: step.ready, switchShown: step.shown };
  } finally {
    await browser.close();
  }
}

/** Fetch and full decode of the file in a fresh browser, nothing else. */
async function decodeOnly(url, panorama) {
  const browser = await openBrowser();
  try {
    await browser.page.goto(`${url}leer.html`);
    return await browser.page.evaluate(async (address) => {
      const t0 = performance.now();
      const blob = await (await fetch(address)).blob();
      const t1 = performance.now();
      const bitmap = await createImageBitmap(blob);
      const t2 = performance.now();
      bitmap.close();
      const head = performance.now();
      await blob.slice(0, 256 * 1024).text();
      const t3 = performance.now();
      await new Promise((done) => {
        const reader = new FileReader();
        reader.onload = done;
        reader.readAsText(blob);
      });
      const t4 = performance.now();
      return { fetch: t1 - t0, decode: t2 - t1, headText: t3 - head, wholeText: t4 - t3 };
    }, `${url}panoramas/${panorama}`);
  } finally {
    await browser.close();
  }
}

/** Page opened → first scene shown; then the switch to the neighbour fetched ahead. */
async function viewerRun(url) {
  const browser = await openBrowser();
  const { page } = browser;
  try {
    const neighbour = page.waitForResponse((r) => r.url().endsWith('/panoramas/B.JPG'), { timeout: 120_000 });
    await page.goto(url);
    await waitForScene(page, 'a', 120_000);
    const first = await page.evaluate(() => window.__kalvoViewer.events.find((e) => e.type === 'panorama-loaded').at);
    // The viewer's own bytes before the first panorama: the page, its scripts and styles.
    const startBytes = await page.evaluate((until) => performance.getEntriesByType('resource')
      .filter((e) => e.startTime < until && /\.(js|css)(\?|$)/.test(new URL(e.name).pathname))
      .reduce((sum, e) => sum + e.encodedBodySize, performance.getEntriesByType('navigation')[0]?.encodedBodySize || 0), first);
    await neighbour;
    await page.evaluate(() => new Promise((done) => setTimeout(done, 200)));
    const clicked = await page.evaluate(() => {
      const at = performance.now();
      document.getElementById('kv-next').click();
      return at;
    });
    await waitForScene(page, 'b', 120_000);
    const events = await page.evaluate(() => window.__kalvoViewer.events);
    const ready = events.find((e) => e.type === 'panorama-loaded' && e.at > clicked).at;
    const shown = events.find((e) => e.type === 'scene-shown' && e.scene === 'b').at;
    if (browser.errors.length) throw new Error(`Fehler auf der Seite: ${browser.errors.join('; ')}`);
    const cut = browser.consoleErrors.filter((m) => m.includes('ERR_CONTENT_LENGTH_MISMATCH')).length;
    return { first, startBytes, switchReady: ready - clicked, switchShown: shown - clicked, cut };
  } finally {
    await browser.close();
  }
}

const work = tempDir('viewer-bench');
try {
  for (const [width, height] of SIZES) {
    const dir = path.join(work, `${width}`);
    await makeSite(dir, width, height);
    await buildBarePage(dir);
    const megabytes = fs.statSync(path.join(dir, 'panoramas/A.JPG')).size / 1e6;
    const server = await serve(dir);
    try {
      const decodes = [];
      const runs = [];
      const bares = [];
      for (let i = 0; i < RUNS; i += 1) {
        decodes.push(await decodeOnly(server.url, 'A.JPG'));
        bares.push(await bareRun(server.url));
        runs.push(await viewerRun(server.url));
      }
      const floor = median(decodes.map((d) => d.fetch + d.decode));
      const first = median(runs.map((r) => r.first));
      const bareFirst = median(bares.map((r) => r.first));
      const shown = median(runs.map((r) => r.switchShown));
      const bareShown = median(bares.map((r) => r.switchShown));
      console.log(`Panorama ${width}×${height} (${megabytes.toFixed(1)} MB), Median aus ${RUNS} Läufen:`);
      console.log(`  nur laden und dekodieren       ${ms(floor)}  (laden ${ms(median(decodes.map((d) => d.fetch))).trim()}, dekodieren ${ms(median(decodes.map((d) => d.decode))).trim()})`);
      console.log(`  erstes Panorama: Rundgang ${ms(first).trim()}, bloße Seite ${ms(bareFirst).trim()}  `
        + `Verhältnis ${(first / bareFirst).toFixed(2)} (Ziel ≤ 1,1); Startbytes des Viewers `
        + `${(median(runs.map((r) => r.startBytes)) / 1000).toFixed(1)} kB (Seite, Skripte, Stile)`);
      console.log(`  Wechsel zum vorgeladenen Nachbarn: Rundgang Textur bereit ${ms(median(runs.map((r) => r.switchReady))).trim()}, `
        + `fertig ${ms(shown).trim()}; bloße Seite Textur bereit ${ms(median(bares.map((r) => r.switchReady))).trim()}, `
        + `fertig ${ms(bareShown).trim()}  Verhältnis ${(shown / bareShown).toFixed(2)} (Ziel ≤ 1,2)`);
      const cut = runs.reduce((n, r) => n + r.cut, 0);
      if (cut) console.log(`  abgebrochene Übertragungen (vom Server beendet, erneut geladen): ${cut}`);
      console.log(`  XMP-Suche: ganze Datei als Text ${ms(median(decodes.map((d) => d.wholeText))).trim()}, `
        + `nur Dateikopf ${ms(median(decodes.map((d) => d.headText))).trim()}`);
    } finally {
      await server.stop();
    }
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
