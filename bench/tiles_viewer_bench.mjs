// Tiles against the full file in the viewer, run by hand in headless Chromium against the real
// local server. The demo shoot is rendered at 11904×5952 (72 MP) and at 5376×2688 and built into
// a site by the program, which is opened at its start scene once with its tile sets and
// once with the tile list emptied (the viewer then loads the full files). Prints, per variant,
// on the loopback and on a throttled 50 Mbit/s line: the time to the first view (from opening the
// page, and the panorama's own part from asking for its first image), the time until the view
// is sharp (the first view, or the arrival of the scene's last tile when later), the bytes that
// arrived before the first view and the browser's peak memory (all its processes), then the
// ratios tiles / full file.
//
//   KALVO_APP=build/kalvo_tour_app KALVO_DEMO_SHOOT_TOOL=build/make_demo_shoot \
//     node bench/tiles_viewer_bench.mjs [runs]
//
// Goals: first view of the 72 MP scene <= 0.2 x the full-file time, bytes before it <= 0.1 x.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { APP, SHOOT_TOOL, openBrowser, serve, tempDir, waitForScene } from '../tests/browser/harness.mjs';

const run = promisify(execFile);
const RUNS = Number(process.argv[2] || 3);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

if (!APP || !SHOOT_TOOL) {
  console.error('KALVO_APP und KALVO_DEMO_SHOOT_TOOL müssen auf die gebauten Programme zeigen.');
  process.exit(2);
}

/** A site of the demo shoot rendered at `width`, built by the program, and its full-file twin. */
async function buildSite(work, width) {
  const shoot = path.join(work, `shoot-${width}`);
  await run(SHOOT_TOOL, [shoot, '--width', String(width), '--count', '1'], { timeout: 600_000 });
  const tiled = path.join(work, `tiles-${width}`);
  await run(APP, ['build', '--images', shoot, '--output', tiled], { timeout: 600_000 });
  const full = path.join(work, `full-${width}`);
  fs.cpSync(tiled, full, { recursive: true });
  fs.writeFileSync(path.join(full, 'panorama-tiles.json'), '{"version": 1, "tileTarget": 512, "scenes": {}}\n');
  const start = JSON.parse(fs.readFileSync(path.join(tiled, 'tour-data.json'), 'utf8')).startScene;
  const doc = JSON.parse(fs.readFileSync(path.join(tiled, 'tour-data.json'), 'utf8'));
  const asset = doc.scenes.find((s) => s.id === start).asset;
  const bytes = fs.statSync(path.join(tiled, asset)).size;
  return { tiled, full, start, asset, bytes };
}

/** Peak resident memory of every process of the one open test browser, summed. */
function browserPeakMemory() {
  let total = 0;
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      if (!cmdline.includes('kalvo-browser-profile-')) continue;
      const peak = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'latin1'));
      if (peak) total += Number(peak[1]) * 1024;
    } catch {
      // The process ended meanwhile.
    }
  }
  return total;
}

/** Network of a visitor: the loopback as it is, or a home line of 50 Mbit/s with 20 ms delay. */
const NETWORKS = [
  ['lokal', null],
  ['50 Mbit/s', { offline: false, latency: 20, downloadThroughput: 50e6 / 8, uploadThroughput: 10e6 / 8 }],
];

async function measure(url, scene, asset, network) {
  const browser = await openBrowser();
  try {
    if (network) {
      const client = await browser.context.newCDPSession(browser.page);
      await client.send('Network.enable');
      await client.send('Network.emulateNetworkConditions', network);
    }
    const t0 = Date.now();
    await browser.page.goto(`${url}#${scene}`);
    await waitForScene(browser.page, scene, 120_000);
    const first = await browser.page.evaluate(() => {
      const shown = window.__kalvoViewer.events.find((e) => e.type === 'panorama-loaded')?.at ?? performance.now();
      const resources = performance.getEntriesByType('resource');
      const bytes = resources.filter((e) => e.responseEnd <= shown)
        .reduce((sum, e) => sum + (e.encodedBodySize || e.transferSize || 0), 0);
      // The panorama's own part: from asking for its first image to showing it.
      const image = resources.find((e) => /\/panoramas\/.+\.jpe?g$/i.test(new URL(e.name).pathname));
      return { shown, bytes, own: image ? shown - image.startTime : shown };
    });
    // Sharp: no further request for 1.5 s; then the end of the last image transfer.
    let last = Date.now();
    let count = browser.requests.length;
    while (Date.now() - last < 1500 && Date.now() - t0 < 120_000) {
      await browser.page.waitForTimeout(100);
      if (browser.requests.length !== count) {
        count = browser.requests.length;
        last = Date.now();
      }
    }
    // The scene's own images only (its file, or its base and tiles), not the neighbours'.
    const own = await browser.page.evaluate((file) => Math.max(0, ...performance.getEntriesByType('resource')
      .filter((e) => new URL(e.name).pathname.includes(`/${file}`)).map((e) => e.responseEnd)), asset);
    const sharp = Math.max(first.shown, own);
    return { first: first.shown, own: first.own, bytes: first.bytes, sharp, heap: browserPeakMemory() };
  } finally {
    await browser.close();
  }
}

const work = tempDir('tiles-bench');
try {
  const results = {};
  const labels = [];
  for (const width of [11904, 5376]) {
    const site = await buildSite(work, width);
    for (const [net, conditions] of NETWORKS) {
      const label = `${width}x${width / 2} ${(site.bytes / 1e6).toFixed(1)} MB, ${net}`;
      labels.push(label);
      for (const variant of ['full', 'tiled']) {
        const server = await serve(site[variant]);
        const rows = [];
        for (let i = 0; i < RUNS; i += 1) rows.push(await measure(server.url, site.start, site.asset, conditions));
        await server.stop();
        const pick = (key) => median(rows.map((r) => r[key]));
        results[`${label}: ${variant}`] = {
          first: pick('first'), own: pick('own'), sharp: pick('sharp'), bytes: pick('bytes'), heap: pick('heap'),
        };
      }
    }
  }
  console.log('Variante                                   erste Ansicht (Panorama)  scharf   Bytes davor  Speicher');
  for (const [name, r] of Object.entries(results)) {
    console.log(`${name.padEnd(42)} ${r.first.toFixed(0).padStart(6)} ms (${r.own.toFixed(0).padStart(5)} ms) `
      + `${r.sharp.toFixed(0).padStart(6)} ms ${(r.bytes / 1e6).toFixed(2).padStart(8)} MB ${(r.heap / 1e6).toFixed(0).padStart(6)} MB`);
  }
  console.log('Verhältnis Kacheln / ganze Datei:');
  for (const label of labels) {
    const t = results[`${label}: tiled`];
    const f = results[`${label}: full`];
    console.log(`  ${label}: erste Ansicht ${(t.first / f.first).toFixed(2)}x (Panorama-Anteil ${(t.own / f.own).toFixed(2)}x), `
      + `scharf ${(t.sharp / f.sharp).toFixed(2)}x, Bytes davor ${(t.bytes / f.bytes).toFixed(3)}x, Speicher ${(t.heap / f.heap).toFixed(2)}x`);
  }
  console.log('Ziel 72 MP: erste Ansicht <= 0,2x, Bytes davor <= 0,1x');
  console.log('Speicher: Spitzen der Browser-Prozesse addiert (geteilte Seiten mehrfach gezählt).');
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
