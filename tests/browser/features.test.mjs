// The tour's own views in the real viewer, at desktop size with the mouse and at phone size
// with real touch input: the tour as text (also in place of a browser without WebGL), the route
// sketch, progress and the memory of a visit, the guided walk, reduced motion, arrows by keyboard,
// before and after; axe-core in every view; screenshots of the views for judging their look.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import {
  ROOT, SKIP, openBrowser, serve, tempDir, waitForScene,
} from './harness.mjs';
import { TILE_DIGEST, houseSite } from './viewer-fixtures.mjs';

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const SHOTS = process.env.KALVO_SCREENSHOTS || path.join(ROOT, 'build', 'screenshots');
const DESKTOP = { viewport: { width: 1280, height: 860 } };
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true };
async function axeCheck(page, label) {
  await page.addScriptTag({ content: AXE });
  const result = await page.evaluate(() => window.axe.run(document, {
    rules: { 'label-content-name-mismatch': { enabled: true } },
  }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical'
    || v.id === 'label-content-name-mismatch');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`), [],
    `${label}: no serious or critical accessibility fault`);
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

/** A tap of the real touch screen in the middle of the element. */
async function tap(page, locator) {
  await locator.waitFor({ state: 'visible' });
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
}

/** A finger dragged from one point to another, as touch events of the device. */
async function touchDrag(page, from, to, steps = 8) {
  const cdp = await page.context().newCDPSession(page);
  const point = (x, y) => [{ x, y, id: 1, radiusX: 4, radiusY: 4, force: 1 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: point(from.x, from.y) });
  for (let i = 1; i <= steps; i += 1) {
    const x = from.x + ((to.x - from.x) * i) / steps;
    const y = from.y + ((to.y - from.y) * i) / steps;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: point(x, y) });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

const shownScenes = (page) => page.evaluate(() => window.__kalvoViewer.events
  .filter((e) => e.type === 'scene-shown').map((e) => e.scene));

describe('tour views: text, sketch, progress, walk, comparison', { skip: SKIP, timeout: 900_000 }, () => {
  let work;
  let site;
  let server;

  before(async () => {
    work = tempDir('features');
    site = await houseSite(path.join(work, 'site'));
    server = await serve(path.join(work, 'site'));
  });

  after(async () => {
    if (server) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  /** Opens the site at `address`; runs `body`; checks that the page stayed clean. */
  async function withPage(options, address, body) {
    const browser = await openBrowser(options);
    try {
      if (options.reducedMotion) await browser.page.emulateMedia({ reducedMotion: 'reduce' });
      const open = (rest = address) => browser.page.goto(server.url + rest);
      await open();
      await body({ ...browser, open });
      assert.deepEqual(browser.errors, [], 'no script errors');
      assert.deepEqual(browser.consoleErrors, [], 'nothing logged as an error');
      assert.deepEqual(browser.leaks, [], 'no request leaves 127.0.0.1');
    } finally {
      await browser.close();
    }
  }

  for (const [size, options] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    const press = (page, locator) => (options.hasTouch ? tap(page, locator) : locator.click());

    it(`${size}: the text view lists every scene in route order, and its links lead there`, async () => {
      await withPage(options, '', async ({ page, requests }) => {
        await waitForScene(page, 's1');
        await axeCheck(page, `${size} panorama view`);
        assert.equal(await page.locator('#kv-progress').textContent(), 'Punkt 1 von 7');
        await press(page, page.getByRole('button', { name: 'Als Text' }));
        const dialog = page.getByRole('dialog', { name: 'Rundgang als Text' });
        await dialog.waitFor();
        const listed = await page.locator('.kv-text-item').evaluateAll((items) => items.map((i) => i.dataset.scene));
        assert.deepEqual(listed, site.scenes.map((s) => s.id), 'every public scene, in route order');
        const first = page.locator('.kv-text-item[data-scene="s1"]');
        assert.equal(await first.getAttribute('aria-current'), 'location');
        await page.waitForFunction(() => document.querySelector('.kv-text-item[data-scene="s1"] img')?.src.includes('thumb.jpg'));
        assert.ok((await first.locator('img').getAttribute('src')).endsWith(`thumb.jpg?v=${TILE_DIGEST}`),
          'the thumbnail is asked for with its tile set\'s version');
        assert.equal(requests.filter((u) => u.endsWith('/panorama-tiles.json')).length, 1,
          'the viewer and the text view read the tile index once');
        assert.match(await first.textContent(), /Ebene: Erdgeschoss · Aufnahme: 4\. März 2024, 09:01 Uhr/);
        // Links in words: distance and a turn where GPS tells them, nothing made up where not.
        const words = (id) => page.locator(`.kv-text-item[data-scene="${id}"] .kv-text-links a`).allTextContents();
        // The ways of the walk in words (the other perspectives of a spot are no way on: the
        // switcher shows them); where GPS is missing there is neither distance nor direction.
        const cases = [
          ['s1', ['Weiter: Aufnahmepunkt 2, Perspektive 1 · etwa 6 m, geradeaus']],
          ['s2a', ['Zurück: Aufnahmepunkt 1 · etwa 6 m, zurück']],
          ['s2b', ['Weiter: Aufnahmepunkt 3, Perspektive 1 · etwa 5 m, links']],
          ['s4', ['Zurück: Aufnahmepunkt 3, Perspektive 10 · etwa 7 m, zurück', 'Weiter: Aufnahmepunkt 5 · etwa 11 m, scharf links']],
        ];
        for (const [id, expected] of cases) {
          const listed = await words(id);
          for (const line of expected) assert.ok(listed.includes(line), `${id}: ${line} in ${JSON.stringify(listed)}`);
        }
        assert.deepEqual(await words('s7'), ['Zurück: Aufnahmepunkt 6']);
        await axeCheck(page, `${size} text view`);
        await shot(page, `text-view-${size}`);
        assert.equal(await page.locator('#kv-viewer').evaluate((v) => v.inert), true, 'the panorama behind is out of reach');

        await press(page, page.locator('.kv-text-item[data-scene="s2b"] .kv-text-links a', { hasText: 'Weiter' }));
        await waitForScene(page, 's3a');
        assert.equal(await dialog.count(), 0, 'the text view closes');
        assert.equal(await page.locator('#kv-progress').textContent(), 'Punkt 3 von 7');
        assert.match(await page.locator('#kv-announce').textContent(), /Aufnahmepunkt 3, Perspektive 1 von 10, Erdgeschoss, Punkt 3 von 7/);
        // By keyboard: Escape closes it again.
        await page.locator('#kv-text-button').focus();
        await page.keyboard.press('Enter');
        await dialog.waitFor();
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      });
    });

    it(`${size}: without WebGL the tour is shown as text, with a note why`, async () => {
      await withPage({ ...options, args: ['--disable-webgl', '--disable-3d-apis'] }, '', async ({ page }) => {
        await page.locator('#kv-textview.kv-textview-page').waitFor();
        assert.match(await page.locator('.kv-text-note').textContent(), /WebGL/);
        assert.equal(await page.locator('.kv-text-item').count(), site.scenes.length);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.kalvoState), 'text');
        await press(page, page.locator('.kv-text-item[data-scene="s4"] .kv-text-links a', { hasText: 'Weiter' }));
        await page.waitForFunction(() => document.activeElement?.dataset?.scene === 's5');
        await axeCheck(page, `${size} text page without WebGL`);
      });
    });

    it(`${size}: the sketch draws the floor's capture points; a ${options.hasTouch ? 'tap' : 'click'} on one goes there`, async () => {
      await withPage(options, '', async ({ page }) => {
        await waitForScene(page, 's1');
        await press(page, page.getByRole('button', { name: 'Skizze' }));
        const sketch = page.locator('#kv-sketch');
        await sketch.waitFor();
        const points = sketch.locator('.kv-sketch-point');
        assert.deepEqual(await points.evaluateAll((all) => all.map((p) => p.dataset.station)),
          ['punkt-001', 'punkt-002', 'punkt-003', 'punkt-004'], 'one point per capture point of the floor');
        assert.equal(await sketch.locator('.kv-sketch-scale text').textContent() !== '', true);
        assert.equal(await sketch.locator('.kv-sketch-cone').count(), 1, 'the view cone at the current point');
        // The cone is as wide as the view: zoomed in, it narrows.
        const coneDegrees = () => sketch.locator('.kv-sketch-cone').getAttribute('d').then((d) => {
          const [x, y, x1, y1, , , , , , x2, y2] = d.match(/-?\d+(\.\d+)?(e-?\d+)?/g).map(Number);
          const a = Math.atan2(y1 - y, x1 - x);
          const b = Math.atan2(y2 - y, x2 - x);
          return Math.abs((((b - a) * 180) / Math.PI + 540) % 360 - 180);
        });
        const coneAt = async (zoom) => {
          await page.evaluate((z) => { location.hash = `#szene=s1&blick=90,0&zoom=${z}`; }, zoom);
          await page.waitForFunction((z) => Math.abs(window.__kalvoViewer.view().zoom - z) < 1, zoom);
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          return coneDegrees();
        };
        const wide = await coneAt(0);
        const narrow = await coneAt(100);
        assert.ok(wide - narrow > 20, `the cone narrows from ${wide.toFixed(0)}° to ${narrow.toFixed(0)}°`);
        await axeCheck(page, `${size} sketch`);
        await shot(page, `sketch-${size}`);
        await press(page, sketch.locator('.kv-sketch-point[data-station="punkt-004"]'));
        await waitForScene(page, 's4');
        await page.waitForFunction(() => document.querySelector('.kv-sketch-point[data-station="punkt-001"]')?.classList.contains('kv-sketch-seen'));
        // Upstairs the sketch shows that floor; under the roof no position is known: no sketch.
        await page.evaluate(() => { location.hash = '#szene=s5'; });
        await waitForScene(page, 's5');
        await page.waitForFunction(() => document.querySelectorAll('.kv-sketch-point').length === 2);
        await page.evaluate(() => { location.hash = '#szene=s7'; });
        await waitForScene(page, 's7');
        await sketch.waitFor({ state: 'detached' });
        assert.equal(await page.locator('#kv-sketch-button').isHidden(), true);
      });
    });

    it(`${size}: a new visit offers to go on where the last one stopped`, async () => {
      const browser = await openBrowser(options);
      try {
        const { page } = browser;
        await page.goto(server.url);
        await waitForScene(page, 's1');
        assert.equal(await page.locator('#kv-resume').count(), 0, 'nothing to resume on a first visit');
        for (const id of ['s2a', 's3a']) {
          await page.evaluate((to) => { location.hash = `#szene=${to}`; }, id);
          await waitForScene(page, id);
        }
        // The gallery marks what was seen.
        await page.evaluate(() => document.querySelector('.kv-gallery-button')?.click());
        await page.waitForFunction(() => document.querySelectorAll('.kv-gallery-item.kv-visited').length === 3);
        assert.ok((await page.locator('.kv-gallery-item[data-scene="s1"] img').getAttribute('src')).endsWith(`thumb.jpg?v=${TILE_DIGEST}`),
          'the overview asks for the same thumbnail address as the text view (one cached copy)');
        await page.goto('about:blank');
        await page.goto(server.url);
        await waitForScene(page, 's1');
        const go = page.getByRole('button', { name: 'Weiter, wo Sie aufgehört haben' });
        await go.waitFor();
        assert.match(await page.locator('#kv-resume').textContent(), /Aufnahmepunkt 3/);
        await press(page, go);
        await waitForScene(page, 's3a');
        assert.equal(await page.locator('#kv-resume').count(), 0);
        assert.deepEqual(browser.errors, []);
        assert.deepEqual(browser.leaks, []);
      } finally {
        await browser.close();
      }
    });

    it(`${size}: before and after at the timelapse; the divider follows a drag`, async () => {
      await withPage(options, '#szene=s3c', async ({ page }) => {
        await waitForScene(page, 's3c');
        await press(page, page.getByRole('button', { name: 'Vorher/Nachher' }));
        const dialog = page.getByRole('dialog', { name: 'Vorher und nachher an derselben Stelle' });
        await dialog.waitFor();
        await page.waitForFunction(() => document.getElementById('kv-compare')?.dataset.ready === 'true');
        assert.equal(await page.locator('#kv-compare-date-before').textContent(), 'Vorher: 4. März 2024, 09:03 Uhr');
        assert.equal(await page.locator('#kv-compare-date-after').textContent(), 'Nachher: 4. März 2024, 09:04 Uhr');
        const divider = page.getByRole('slider', { name: 'Trennlinie zwischen vorher und nachher' });
        assert.equal(await divider.getAttribute('aria-valuenow'), '50');
        const stage = await page.locator('.kv-compare-stage').boundingBox();
        const y = stage.y + stage.height / 2;
        const from = { x: stage.x + stage.width / 2, y };
        const to = { x: stage.x + stage.width * 0.2, y };
        if (options.hasTouch) {
          await touchDrag(page, from, to);
        } else {
          await page.mouse.move(from.x, from.y);
          await page.mouse.down();
          await page.mouse.move(to.x, to.y, { steps: 8 });
          await page.mouse.up();
        }
        const value = Number(await divider.getAttribute('aria-valuenow'));
        assert.ok(Math.abs(value - 20) <= 2, `the divider followed the drag to 20 %: ${value}`);
        await divider.focus();
        await page.keyboard.press('ArrowRight');
        assert.equal(Number(await divider.getAttribute('aria-valuenow')), value + 5);
        // The after picture shows right of the divider only.
        const clip = await page.locator('.kv-compare-after').evaluate((c) => getComputedStyle(c).clipPath);
        assert.match(clip, /inset\(0px 0px 0px (2[45](\.\d+)?)%\)/);
        await axeCheck(page, `${size} comparison`);
        await shot(page, `compare-${size}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      });
    });
  }

  it('desktop: a view whose code is still loading opens once on a double click', async () => {
    await withPage(DESKTOP, '', async ({ page }) => {
      // The text view's code arrives late, as over a slow connection.
      let asked = 0;
      await page.route('**/viewer/text-view-*.js', async (route) => {
        asked += 1;
        await new Promise((done) => setTimeout(done, 800));
        await route.continue();
      });
      await waitForScene(page, 's1');
      await page.locator('#kv-text-button').dblclick();
      const dialog = page.getByRole('dialog', { name: 'Rundgang als Text' });
      await dialog.waitFor();
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#kv-textview').count(), 1, 'one dialog');
      assert.equal(asked, 1);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.locator('#kv-viewer').evaluate((v) => v.inert), false, 'the viewer is in reach again');
      // Opened and closed again before its code is there, the sketch stays shut.
      await page.route('**/viewer/route-sketch-*.js', async (route) => {
        await new Promise((done) => setTimeout(done, 800));
        await route.continue();
      });
      await page.locator('#kv-sketch-button').click();
      await page.locator('#kv-sketch-button').click();
      await page.waitForTimeout(1500);
      assert.equal(await page.locator('#kv-sketch').count(), 0, 'no sketch after it was closed');
      assert.equal(await page.locator('#kv-sketch-button').getAttribute('aria-expanded'), 'false');
    });
  });

  it('desktop: Enter and Space on a focused arrow follow its link; a scene change is said aloud', async () => {
    await withPage(DESKTOP, '', async ({ page }) => {
      await waitForScene(page, 's1');
      // Each time looking the way the arrow points (north from s2b), so that it is in view.
      for (const [key, from, to, yaw] of [['Enter', 's1', 's2a', 90], [' ', 's2b', 's3a', 0]]) {
        if (from !== await page.evaluate(() => window.__kalvoViewer.scene)) {
          await page.evaluate(([id, y]) => { location.hash = `#szene=${id}&blick=${y},-10`; }, [from, yaw]);
          await waitForScene(page, from);
        }
        const arrow = page.locator(`.kv-arrow[data-target="${to}"]`);
        // Arrows stand at their true direction: turn until this one is in view.
        await page.evaluate(() => document.activeElement?.blur());
        await page.keyboard.down('ArrowLeft');
        await arrow.waitFor();
        await page.keyboard.up('ArrowLeft');
        await arrow.focus();
        await page.keyboard.press(key);
        assert.equal((await waitForScene(page, to)).scene, to, `${key === ' ' ? 'Space' : key} from ${from}`);
        assert.match(await page.locator('#kv-announce').textContent(), new RegExp(`Aufnahmepunkt ${to[1]}`));
      }
    });
  });

  it('desktop: the guided walk reaches the end of the route by itself and stops on a key', async () => {
    await withPage(DESKTOP, '#szene=s3a', async ({ page }) => {
      await waitForScene(page, 's3a');
      await page.getByRole('button', { name: 'Rundgang abspielen' }).click();
      await page.waitForFunction(() => window.__kalvoViewer.events.some((e) => e.type === 'walk-ended'), null, { timeout: 120_000 });
      const ended = await page.evaluate(() => window.__kalvoViewer.events.find((e) => e.type === 'walk-ended'));
      assert.equal(ended.reason, 'end');
      assert.equal(ended.scene, 's7');
      const frames = site.scenes.filter((s) => s.station === 'punkt-003').map((s) => s.id);
      assert.deepEqual(await shownScenes(page), [...frames, 's4', 's5', 's6', 's7'],
        'the timelapse plays its frames, then the walk goes on along the route');
      assert.equal(await page.getByRole('button', { name: 'Rundgang abspielen' }).getAttribute('aria-pressed'), 'false');

      // Started again from the start, a key press stops it where it is.
      await page.evaluate(() => { location.hash = '#szene=s1'; });
      await waitForScene(page, 's1');
      await page.getByRole('button', { name: 'Rundgang abspielen' }).click();
      await page.waitForFunction(() => window.__kalvoViewer.features.walking());
      await page.keyboard.press('Shift');
      await page.waitForFunction(() => !window.__kalvoViewer.features.walking());
      const at = await page.evaluate(() => window.__kalvoViewer.scene);
      await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.equal(await page.evaluate(() => window.__kalvoViewer.scene), at, 'the walk stays stopped');
    });
  });

  it('phone: with reduced motion no scene change animates; a touch stops the walk', async () => {
    await withPage({ ...PHONE, reducedMotion: true }, '#szene=s3h', async ({ page }) => {
      await waitForScene(page, 's3h');
      await tap(page, page.getByRole('button', { name: 'Rundgang abspielen' }));
      await waitForScene(page, 's3j');
      await waitForScene(page, 's4');
      const box = await page.locator('#kv-viewer').boundingBox();
      await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height * 0.45);
      await page.waitForFunction(() => !window.__kalvoViewer.features.walking());
      // A change the visitor asks for is a cut as well.
      await page.evaluate(() => { location.hash = '#szene=s1'; });
      await waitForScene(page, 's1');
      const changes = await page.evaluate(() => window.__kalvoViewer.features.changes());
      assert.ok(changes.length >= 4, `scene changes were seen: ${changes.length}`);
      assert.deepEqual(changes.filter((c) => c.animated), [], 'every scene change is a cut');
    });
  });
});
