// The viewer on a house photographed room by room (two floors, 22 positions, some twice), built
// with default options, as visitors meet it: walked with "Weiter" on a desktop by click and on a
// phone by tap, with a panorama missing on the way; a many-perspective spot by slider drag; and
// screenshots of desktop and phone for judging the look (build/screenshots).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import {
  APP, ROOT, SKIP, makeShoot, makeViewerSite, openBrowser, readJson, serve, tempDir, waitForScene,
} from './harness.mjs';
import { ORIGIN, automaticSite, chain, paintPanorama } from './viewer-fixtures.mjs';

const run = promisify(execFile);
const SHOTS = process.env.KALVO_SCREENSHOTS || path.join(ROOT, 'build', 'screenshots');
const PHONE = { width: 390, height: 844 };

/** Taps the middle of an element with the touch screen (a real touch, not a click). */
async function tap(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is on screen`);
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
}

/** Drags along a slider from its start to `share` of its width with one finger. */
async function touchDrag(page, selector, share) {
  const box = await page.locator(selector).boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const y = box.y + box.height / 2;
  const at = (f) => [{ x: box.x + 6 + (box.width - 12) * f, y }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(0) });
  for (let f = 0.1; f <= share + 1e-9; f += 0.1) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(f) });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

const AXE = path.join(path.dirname(new URL(import.meta.url).pathname), 'node_modules', 'axe-core', 'axe.min.js');

/**
 * Findings of the accessibility rules on the page as it is (serious ones, and content outside
 * landmarks); the rule that a control's name holds its visible text is asked for as well.
 */
async function axeFindings(page) {
  await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } },
    });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical' || v.id === 'region')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

const current = (page) => page.evaluate(() => window.__kalvoViewer.scene);

describe('a room-by-room shoot in the viewer', { skip: SKIP, timeout: 900_000 }, () => {
  let work;
  let doc;
  let server;
  let small;

  before(async () => {
    work = tempDir('walk');
    const shoot = await makeShoot(path.join(work, 'shoot'), ['--rooms']);
    const site = path.join(work, 'site');
    await run(APP, ['build', '--images', shoot, '--output', site], { timeout: 600_000, maxBuffer: 32 * 1024 * 1024 });
    doc = readJson(path.join(site, 'tour-data.json'));
    server = await serve(site);
    // A spot photographed eleven times at uneven moments (no timelapse), and a site with a plan.
    const spotDir = path.join(work, 'spot');
    const gps = { latitude: ORIGIN.latitude, longitude: ORIGIN.longitude, altitudeMeters: null, directionDegrees: 90 };
    const ids = Array.from({ length: 11 }, (_, i) => `s${i + 1}`);
    const scenes = chain(ids.map((id, i) => ({
      id, file: `${id}.JPG`, title: 'Aufnahmepunkt 1', station: 'punkt-001', asset: `panoramas/${id}.JPG`, gps,
      capturedAt: `2024-01-21T10:${String(i * 3 + (i % 3)).padStart(2, '0')}:00`,
    })));
    makeViewerSite(spotDir, { version: 1, title: 'Eine Stelle', startScene: 's1', floorplan: null, floors: [],
      stations: [{ key: 'punkt-001', number: 1, title: 'Aufnahmepunkt 1', sceneIds: ids }], scenes });
    await Promise.all(ids.map((id, i) => paintPanorama(path.join(spotDir, `panoramas/${id}.JPG`), { rgb: [20 * i, 90, 140] })));
    small = { spot: await serve(spotDir) };
    // A timelapse from a tripod: twelve frames 15 s apart, one direction.
    const lapseDir = path.join(work, 'lapse');
    const frames = Array.from({ length: 12 }, (_, i) => `t${i + 1}`);
    const lapse = chain(frames.map((id, i) => ({
      id, file: `${id}.JPG`, title: 'Aufnahmepunkt 1', station: 'punkt-001', asset: `panoramas/${id}.JPG`, gps,
      capturedAt: `2024-01-21T11:${String(Math.floor((i * 15) / 60)).padStart(2, '0')}:${String((i * 15) % 60).padStart(2, '0')}`,
    })));
    makeViewerSite(lapseDir, { version: 1, title: 'Zeitraffer', startScene: 't1', floorplan: null, floors: [],
      stations: [{ key: 'punkt-001', number: 1, title: 'Aufnahmepunkt 1', sceneIds: frames }], scenes: lapse,
      routeAnalysis: { timelapseProposalCount: 1 } });
    await Promise.all(frames.map((id, i) => paintPanorama(path.join(lapseDir, `panoramas/${id}.JPG`), { rgb: [200 - 12 * i, 120, 60] })));
    small.lapse = await serve(lapseDir);
    // The same site whose prefetch worker is missing (its script answers 404).
    const brokenDir = path.join(work, 'lapse-no-worker');
    fs.cpSync(lapseDir, brokenDir, { recursive: true });
    for (const name of fs.readdirSync(path.join(brokenDir, 'viewer'))) {
      if (name.startsWith('prefetch-worker')) fs.rmSync(path.join(brokenDir, 'viewer', name));
    }
    small.lapseNoWorker = await serve(brokenDir);
    await automaticSite(path.join(work, 'plan'), { plan: true });
    small.plan = await serve(path.join(work, 'plan'));
  });

  after(async () => {
    if (server) await server.stop();
    for (const s of Object.values(small || {})) await s.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  async function withPage(options, body, { missing = null } = {}) {
    const browser = await openBrowser(options);
    try {
      await body(browser);
      assert.deepEqual(browser.errors, [], 'no script errors');
      // A file that is missing on purpose is said by the browser and the panorama library.
      const logged = browser.consoleErrors.filter((m) => !(missing && (m.includes('404') || m.includes(missing))));
      assert.deepEqual(logged, [], 'nothing logged as an error');
      assert.deepEqual(browser.leaks, [], 'no request leaves 127.0.0.1');
    } finally {
      await browser.close();
    }
  }

  /** Walks the whole route with "Weiter", pressing it as `press` does; checks each scene. */
  async function walkAll(page, press) {
    const route = doc.scenes.map((s) => s.id);
    assert.equal(await current(page), route[0]);
    for (let i = 1; i < route.length; i += 1) {
      const placed = await page.evaluate(() => window.__kalvoViewer.links());
      for (const link of placed) {
        assert.ok(link.label.startsWith('Weiter: ') || link.label.startsWith('Zurück: '), link.label);
        assert.ok(link.placement === 'bearing' || link.placement === 'none', `${link.label}: ${link.placement}`);
      }
      await press();
      await waitForScene(page, route[i]);
    }
    assert.equal(await page.locator('#kv-next').isDisabled(), true, 'the end of the route');
  }

  it('is one walk through every scene in route order, by click on a desktop', async () => {
    assert.ok(doc.scenes.length >= 22 && doc.stationCount <= 4, `the shoot's grouping: ${doc.stationCount} points`);
    await withPage({}, async ({ page, requests }) => {
      const warnings = [];
      page.on('console', (m) => { if (m.type() === 'warning' && !m.text().includes('GL Driver')) warnings.push(m.text()); });
      // Every WebGL context the page makes is counted: the panorama library's own test and its
      // renderer share one (the test's canvas is the only other one, and it asks once).
      await page.addInitScript(() => {
        const made = window.__webglContexts = [];
        const original = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function getContext(type, ...rest) {
          const context = original.call(this, type, ...rest);
          if (/webgl/.test(type) && context && !made.some((c) => c === context)) made.push(context);
          return context;
        };
      });
      await page.goto(server.url);
      await waitForScene(page);
      const start = doc.scenes[0].asset;
      const before = requests.filter((r) => r.includes('/panoramas/'));
      assert.ok(before.length > 0 && before.every((r) => new URL(r).pathname.startsWith(`/${start}`)),
        `only the start panorama (or its tiles) before it is shown: ${before}`);
      // Perspectives of one spot only: two at most here, never a timelapse player.
      assert.equal(await page.locator('#kv-play').count(), 0);
      await walkAll(page, () => page.locator('#kv-next').click());
      // The tour as text lists the scenes in the order just walked.
      await page.locator('#kv-text-button').click();
      await page.locator('#kv-textview').waitFor();
      assert.deepEqual(await page.locator('.kv-text-item').evaluateAll((items) => items.map((i) => i.dataset.scene)),
        doc.scenes.map((s) => s.id), 'the text view in the order "Weiter" takes');
      await page.keyboard.press('Escape');
      await page.keyboard.press('PageUp');
      await waitForScene(page, doc.scenes[doc.scenes.length - 2].id);
      assert.ok(!requests.some((r) => r.includes('route-proposals.json')), 'no report data');
      assert.deepEqual(warnings, [], 'no console warning on a normal tour');
      const contexts = await page.evaluate(() => window.__webglContexts.length);
      assert.ok(contexts >= 1 && contexts <= 2, `no WebGL context of our own: ${contexts}`);
    });
  });

  it('is walked by tap on a phone-sized touch screen, and a missing panorama strands no one', async () => {
    await withPage({ viewport: PHONE, hasTouch: true }, async ({ page }) => {
      const route = doc.scenes.map((s) => s.id);
      const missing = doc.scenes[3];
      // The panorama and its tile set are both gone.
      const gone = (url) => url.pathname.startsWith(`/${missing.asset}`);
      await page.route(gone, (r) => r.fulfill({ status: 404, body: 'fehlt' }));
      await page.goto(server.url);
      await waitForScene(page);
      for (let i = 1; i < 3; i += 1) {
        await tap(page, '#kv-next');
        await waitForScene(page, route[i]);
      }
      await tap(page, '#kv-next');
      await page.locator('#kv-notice').waitFor({ state: 'visible' });
      assert.match(await page.locator('#kv-notice').innerText(), /konnte nicht geladen werden/);
      assert.equal(await current(page), route[2], 'the scene before stays');
      assert.equal(await page.locator('.psv-overlay').isVisible(), false, 'no cover over the controls');
      await tap(page, '#kv-notice-close');
      assert.equal(await page.locator('#kv-notice').count(), 0);
      await tap(page, '#kv-back');
      await waitForScene(page, route[1]);
      await tap(page, '#kv-next');
      await waitForScene(page, route[2]);
      await tap(page, '#kv-next');
      await page.locator('#kv-notice').waitFor({ state: 'visible' });
      await page.unroute(gone);
      await tap(page, '#kv-notice-retry');
      await waitForScene(page, route[3]);
      // The rest of the way by tap.
      for (let i = 4; i < route.length; i += 1) {
        await tap(page, '#kv-next');
        await waitForScene(page, route[i]);
      }
    }, { missing: doc.scenes[3].asset.toLowerCase() });
  });

  it('follows the slider of a spot with many perspectives, dragged by finger and by mouse', async () => {
    await withPage({ viewport: PHONE, hasTouch: true }, async ({ page }) => {
      await page.goto(small.spot.url);
      await waitForScene(page, 's1');
      assert.equal(await page.locator('#kv-play').count(), 0, 'uneven moments are no timelapse');
      await touchDrag(page, '#kv-perspective-slider', 1);
      await waitForScene(page, 's11');
      assert.equal(await page.locator('.kv-perspective-count').innerText(), '11 / 11');
    });
    await withPage({}, async ({ page }) => {
      await page.goto(small.spot.url);
      await waitForScene(page, 's1');
      const box = await page.locator('#kv-perspective-slider').boundingBox();
      await page.mouse.move(box.x + 4, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 8 });
      await page.mouse.up();
      await waitForScene(page, 's6');
    });
  });

  // Also when the worker that fetches ahead cannot start (its script answered 404): what waits
  // on it is fetched on the page instead.
  for (const [name, site] of [['', 'lapse'], [', also when the prefetch worker fails', 'lapseNoWorker']]) {
    it(`plays a timelapse frame by frame, each frame fetched before it is due${name}`, async () => {
      await withPage({}, async ({ page, requests }) => {
        await page.goto(small[site].url);
        await waitForScene(page, 't1');
        const from = await page.evaluate(() => window.__kalvoViewer.events.length);
        await page.locator('#kv-play').click();
        await page.waitForFunction(() => window.__kalvoViewer.scene === 't12'
          && document.getElementById('kv-play')?.getAttribute('aria-pressed') === 'false', null, { timeout: 60_000 });
        const shown = await page.evaluate((n) => window.__kalvoViewer.events.slice(n)
          .filter((e) => e.type === 'scene-shown').map((e) => e.scene), from);
        assert.deepEqual(shown, Array.from({ length: 11 }, (_, i) => `t${i + 2}`));
        const frames = requests.filter((u) => u.includes('/panoramas/')).map((u) => path.basename(u, '.JPG'));
        assert.deepEqual(frames, Array.from({ length: 12 }, (_, i) => `t${i + 1}`), 'each frame fetched once, in order');
      }, { missing: site === 'lapse' ? null : 'prefetch-worker' });
    });
  }

  it('fetches a neighbour ahead again once the cache has let it go', async () => {
    await withPage({}, async ({ page, requests }) => {
      await page.goto(small.lapse.url);
      await waitForScene(page, 't1');
      const asked = (id) => requests.filter((u) => u.endsWith(`/panoramas/${id}.JPG`)).length;
      // Eight steps on: the cache (six panoramas) lets the first frames go.
      for (let i = 2; i <= 9; i += 1) {
        await page.locator('#kv-next').click();
        await waitForScene(page, `t${i}`);
      }
      assert.equal(asked('t2'), 1);
      await page.evaluate(() => { location.hash = '#szene=t1'; });
      await waitForScene(page, 't1');
      const end = Date.now() + 15_000;
      while (asked('t2') < 2 && Date.now() < end) await new Promise((done) => setTimeout(done, 100));
      assert.equal(asked('t2'), 2, 'the next frame is fetched ahead again');
    });
  });

  it('has no serious accessibility findings and all content in landmarks, at desktop and phone size', async () => {
    for (const options of [{}, { viewport: PHONE, hasTouch: true }]) {
      await withPage(options, async ({ page }) => {
        await page.goto(`${small.plan.url}#szene=b1`);
        await waitForScene(page, 'b1');
        assert.deepEqual(await axeFindings(page), [], `findings at ${JSON.stringify(options)}`);
      });
    }
  });

  it('draws the sketch of the house with points whose names start with their number, at desktop and phone size', async () => {
    for (const options of [{}, { viewport: PHONE, hasTouch: true }]) {
      await withPage(options, async ({ page }) => {
        await page.goto(server.url);
        await waitForScene(page);
        await page.locator('#kv-sketch-button').click();
        const points = page.locator('#kv-sketch .kv-sketch-point');
        await points.first().waitFor();
        assert.ok(await points.count() >= 20, `a point per spot: ${await points.count()}`);
        for (const point of await points.all()) {
          const [number, name] = await Promise.all([point.textContent(), point.getAttribute('aria-label')]);
          assert.ok(name.startsWith(number), `"${name}" starts with "${number}"`);
        }
        assert.deepEqual(await axeFindings(page), [], `findings at ${JSON.stringify(options)}`);
      });
    }
  });

  it('writes screenshots of desktop and phone: start, plan open, a step', async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    for (const [name, options] of [['desktop', {}], ['phone', { viewport: PHONE, hasTouch: true }]]) {
      await withPage(options, async ({ page }) => {
        await page.goto(small.plan.url);
        await waitForScene(page, 'a1');
        await page.screenshot({ path: path.join(SHOTS, `${name}-start.png`) });
        if (name === 'phone') await tap(page, '.psv-map__button-close');
        else await page.locator('.psv-map__button[title="Grundriss vergrößern"]').click();
        await page.waitForTimeout(400);
        await page.screenshot({ path: path.join(SHOTS, `${name}-plan.png`) });
        if (name === 'phone') await tap(page, '.psv-map__button-close');
        else await page.locator('.psv-map__button[title="Grundriss verkleinern"]').click();
        await page.goto(server.url);
        await waitForScene(page);
        if (name === 'phone') await tap(page, '#kv-next');
        else await page.locator('#kv-next').click();
        await waitForScene(page, doc.scenes[1].id);
        await page.waitForTimeout(600);
        await page.screenshot({ path: path.join(SHOTS, `${name}-step.png`) });
      });
    }
    for (const file of ['desktop-start', 'desktop-plan', 'desktop-step', 'phone-start', 'phone-plan', 'phone-step']) {
      assert.ok(fs.statSync(path.join(SHOTS, `${file}.png`)).size > 10_000, file);
    }
  });
});
