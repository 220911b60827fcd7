// The tour viewer in Chromium against the real local server: sites made by hand in the form
// the build writes them (automatic tours with and without a floor plan, a profile tour with
// private scenes, broken sites), used as a visitor would.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';
import {
  SKIP, makeViewerSite, openBrowser, paintPng, screenColour, serve, tempDir, waitForPicture, waitForScene,
} from './harness.mjs';
import { ORIGIN, automaticSite, chain, offset, paintPanorama } from './viewer-fixtures.mjs';

/** Puts an XMP packet with a GPano pose heading right after the JPEG's start marker. */
function withGpanoHeading(file, heading) {
  const jpeg = fs.readFileSync(file);
  const xmp = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
    + '<rdf:Description rdf:about="" xmlns:GPano="http://ns.google.com/photos/1.0/panorama/" '
    + 'GPano:ProjectionType="equirectangular" '
    + `GPano:PoseHeadingDegrees="${heading}"/></rdf:RDF></x:xmpmeta>`;
  const body = Buffer.concat([Buffer.from('http://ns.adobe.com/xap/1.0/\0', 'latin1'), Buffer.from(xmp, 'utf8')]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  fs.writeFileSync(file, Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]));
}

const shown = (page) => page.evaluate(() => window.__kalvoViewer.view());
const links = (page) => page.evaluate(() => window.__kalvoViewer.links());
const angleGap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

/** Colour at the middle of the viewer, from a screenshot of the page once the panorama is fully in. */
async function centreColour(page) {
  await waitForPicture(page);
  return screenColour(page);
}

describe('tour viewer', { skip: SKIP, timeout: 900_000 }, () => {
  let work;
  const sites = {};

  async function site(name, make) {
    const dir = path.join(work, name);
    const made = await make(dir);
    sites[name] = { dir, ...made, server: await serve(dir) };
  }

  before(async () => {
    work = tempDir('viewer');
    await site('plan', (dir) => automaticSite(dir, { plan: true }));
    await site('plain', (dir) => automaticSite(dir, { plan: false, title: 'Garten ohne Plan' }));
  });

  after(async () => {
    for (const s of Object.values(sites)) await s.server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  /** Opens the site at `address` (relative to the site), runs `body`, checks the page stayed clean. */
  async function withViewer(name, { address = '', viewport, clean = true, args } = {}, body) {
    const browser = await openBrowser({ viewport, args });
    try {
      await body({ ...browser, url: sites[name].server.url, open: (rest = address) => browser.page.goto(sites[name].server.url + rest) });
      assert.deepEqual(browser.errors, [], 'no script errors');
      if (clean) assert.deepEqual(browser.consoleErrors, [], 'nothing logged as an error');
      assert.deepEqual(browser.leaks, [], 'no request leaves 127.0.0.1');
    } finally {
      await browser.close();
    }
  }

  it('starts at the start scene, goes along the chain by button, arrow and key, and loads only neighbours', async () => {
    await withViewer('plan', {}, async ({ page, open, requests }) => {
      const neighbour = page.waitForResponse((r) => r.url().endsWith('/panoramas/R0010002.JPG'));
      await open();
      assert.equal((await waitForScene(page)).scene, 'a1');
      assert.match(await page.locator('.psv-caption-content').textContent(), /Aufnahmepunkt 1.*Erdgeschoss.*21\. Januar 2024, 10:00 Uhr/);
      await neighbour;
      const panoramas = () => requests.filter((u) => u.includes('/panoramas/')).map((u) => path.basename(u)).sort();
      assert.deepEqual(panoramas(), ['R0010001.JPG', 'R0010002.JPG'], 'the start scene and its one neighbour');
      assert.equal(await page.locator('#kv-back').isDisabled(), true);

      // The arrow on the floor leads to the next capture point; "Weiter" then goes scene by
      // scene through its perspectives (all taken at one spot) and on.
      await page.locator('.kv-arrow[data-target="b1"]').click();
      await waitForScene(page, 'b1');
      for (const next of ['b2', 'b3', 'c1']) {
        await page.locator('#kv-next').click();
        await waitForScene(page, next);
      }
      assert.equal(await page.locator('#kv-next').isDisabled(), true, 'the end of the route');
      assert.equal(await page.locator('#kv-back').getAttribute('aria-label'), 'Zurück: Aufnahmepunkt 2, Perspektive 3');
      await page.locator('#kv-back').click();
      await waitForScene(page, 'b3');
      assert.ok(!requests.some((u) => u.includes('route-proposals.json')), 'the tour never reads the report data');

      // Keys work outside fullscreen: Page Up and Page Down along the chain, arrows look around.
      await page.keyboard.press('PageUp');
      await waitForScene(page, 'b2');
      await page.keyboard.press('PageDown');
      const before = await waitForScene(page, 'b3');
      // The step button keeps the focus; the arrow keys turn the view once it is left.
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.down('ArrowRight');
      await page.waitForFunction((yaw) => {
        const now = window.__kalvoViewer.view().yaw;
        return Math.abs(((now - yaw + 540) % 360) - 180) > 5;
      }, before.yaw);
      await page.keyboard.up('ArrowRight');
    });
  });

  it('stays at a scene, with its arrows, when the panorama an arrow leads to fails', async () => {
    await withViewer('plan', { clean: false }, async ({ page, open }) => {
      await page.route('**/panoramas/R0010002.JPG', (r) => r.fulfill({ status: 404, body: 'fehlt' }));
      await open();
      await waitForScene(page, 'a1');
      // The arrow's own click goes to the tour plugin, which changes the scene through our guard.
      await page.locator('.kv-arrow[data-target="b1"]').click();
      await page.locator('#kv-notice').waitFor({ state: 'visible' });
      assert.match(await page.locator('#kv-notice').innerText(), /Aufnahmepunkt 2.*konnte nicht geladen werden/s);
      assert.equal((await shown(page)).scene, 'a1');
      await page.locator('.kv-arrow[data-target="b1"]').waitFor({ state: 'attached' });
      assert.equal(await page.locator('.psv-loader-container').isVisible(), false, 'the loader is gone');
      assert.equal(await page.locator('.psv-overlay').isVisible(), false, 'no cover over the scene');
      // The address follows the view again once nothing is on its way.
      await page.evaluate(() => document.activeElement?.blur());
      const before = await page.evaluate(() => location.hash);
      await page.keyboard.down('ArrowLeft');
      await page.waitForFunction((old) => location.hash !== old && location.hash.startsWith('#szene=a1&'), before);
      await page.keyboard.up('ArrowLeft');
    });
  });

  it('fits the whole plan into its frame, with the position where it lies on it', async () => {
    await withViewer('plan', {}, async ({ page, open }) => {
      await open();
      await waitForScene(page, 'a1');
      await page.locator('.psv-map').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#kv-viewer .psv-container').evaluate((c) => c.classList.contains('kv-map-open')), true);
      // The opaque part of the plan's canvas: the plan (800 × 500) fitted and centred in the frame,
      // read once it is drawn and stays as it is between two looks.
      const bounds = () => {
        const canvas = document.querySelector('.psv-map canvas');
        if (!canvas || !canvas.width) return null;
        const { width, height } = canvas;
        const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
        let left = width;
        let right = -1;
        let top = height;
        let bottom = -1;
        for (let y = 0; y < height; y += 1) {
          for (let x = 0; x < width; x += 1) {
            if (data[(y * width + x) * 4 + 3] < 250) continue;
            left = Math.min(left, x);
            right = Math.max(right, x);
            top = Math.min(top, y);
            bottom = Math.max(bottom, y);
          }
        }
        if (right < 0) return null;
        return { width, height, left, right: width - 1 - right, top, bottom: height - 1 - bottom };
      };
      const handle = await page.waitForFunction((source) => {
        const measure = new Function(`return (${source})()`);
        const now = measure();
        const same = now && JSON.stringify(now) === window.__kvPlanBounds;
        window.__kvPlanBounds = now && JSON.stringify(now);
        return same ? now : null;
      }, bounds.toString(), { polling: 200 });
      const drawn = await handle.jsonValue();
      for (const side of ['left', 'right', 'top', 'bottom']) assert.ok(drawn[side] > 2, `a margin on the ${side}: ${JSON.stringify(drawn)}`);
      assert.ok(Math.abs(drawn.left - drawn.right) <= 0.03 * drawn.width, `centred across: ${JSON.stringify(drawn)}`);
      assert.ok(Math.abs(drawn.top - drawn.bottom) <= 0.03 * drawn.height, `centred down: ${JSON.stringify(drawn)}`);
    });
  });

  it('opens the scene and view that the address names, and keeps the address up to date', async () => {
    await withViewer('plan', {}, async ({ page, open }) => {
      await open('#szene=b2&blick=200,-10&zoom=70');
      const view = await waitForScene(page, 'b2');
      assert.ok(angleGap(view.yaw, 200) < 0.5, `yaw ${view.yaw}`);
      assert.ok(Math.abs(view.pitch + 10) < 0.5, `pitch ${view.pitch}`);
      assert.ok(Math.abs(view.zoom - 70) < 0.5, `zoom ${view.zoom}`);

      await page.locator('#kv-next').click();
      await waitForScene(page, 'b3');
      await page.waitForFunction(() => location.hash.startsWith('#szene=b3&blick='));
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.down('ArrowLeft');
      const moved = await page.evaluate(() => location.hash);
      await page.waitForFunction((old) => location.hash !== old, moved);
      await page.keyboard.up('ArrowLeft');

      // A fragment typed later moves the viewer as well; one naming no scene of the tour is said so.
      await page.evaluate(() => { location.hash = '#szene=a1&blick=10,0&zoom=40'; });
      await waitForScene(page, 'a1');
      await page.waitForFunction(() => {
        const v = window.__kalvoViewer.view();
        return Math.abs(((v.yaw - 10 + 540) % 360) - 180) < 0.5 && Math.abs(v.zoom - 40) < 0.5;
      });
      await page.evaluate(() => { location.hash = '#szene=gibt-es-nicht'; });
      await page.getByText('Die Szene „gibt-es-nicht“ gehört nicht zu diesem Rundgang.').waitFor();
      assert.equal((await shown(page)).scene, 'a1');
    });
  });

  it('shows a floor only its own plan, full floor names, and the switcher also without a plan', async () => {
    await withViewer('plan', {}, async ({ page, open }) => {
      await open();
      await waitForScene(page, 'a1');
      const floors = page.locator('#kv-floors button');
      assert.deepEqual(await floors.locator('.kv-floor-long').allTextContents(), ['Erdgeschoss', 'Obergeschoss']);
      assert.equal(await floors.nth(0).getAttribute('aria-pressed'), 'true');
      await page.locator('.psv-map').waitFor({ state: 'visible' });
      await floors.nth(1).click();
      await waitForScene(page, 'c1');
      assert.equal(await floors.nth(1).getAttribute('aria-pressed'), 'true');
      // The one plan of the tour is the ground floor's drawing, not the upper floor's.
      await page.locator('.psv-map').waitFor({ state: 'hidden' });
      await floors.nth(0).click();
      await waitForScene(page, 'a1');
    });
    await withViewer('plain', {}, async ({ page, open, requests }) => {
      await open();
      await waitForScene(page, 'a1');
      assert.equal(await page.locator('#kv-floors button').count(), 2, 'two floors: a switcher without a plan');
      assert.equal(await page.locator('.psv-map').count(), 0, 'no plan view without a plan');
      assert.ok(!requests.some((u) => u.includes('/assets/')));
    });
  });

  it('switches the perspectives of one spot; three views are no timelapse', async () => {
    await withViewer('plan', {}, async ({ page, open }) => {
      await open('#szene=b1');
      await waitForScene(page, 'b1');
      const switcher = page.locator('#kv-perspectives');
      assert.deepEqual(await switcher.locator('.kv-perspective').allTextContents(), ['1', '2', '3']);
      await switcher.getByRole('button', { name: 'Perspektive 3 von 3' }).click();
      await waitForScene(page, 'b3');
      assert.match(await page.locator('.psv-caption-content').textContent(), /Perspektive 3 von 3/);
      assert.equal(await switcher.getByRole('button', { name: 'Perspektive 3 von 3' }).getAttribute('aria-pressed'), 'true');

      await switcher.getByRole('button', { name: 'Perspektive 1 von 3' }).click();
      await waitForScene(page, 'b1');
      assert.equal(await page.locator('#kv-play').count(), 0, 'no timelapse player for three views');
    });
  });

  it('switches scenes from the overview, made when opened, grouped by capture point, out of Tab order when closed', async () => {
    await withViewer('plan', {}, async ({ page, open, requests }) => {
      await open();
      await waitForScene(page, 'a1');
      assert.equal(await page.locator('.kv-gallery-item').count(), 0, 'nothing of the overview before it opens');
      const panoramasBefore = requests.filter((u) => u.includes('/panoramas/')).length;
      await page.locator('.kv-gallery-button').click();
      const items = page.locator('.kv-gallery-item');
      await items.first().waitFor({ state: 'visible' });
      assert.deepEqual(await items.evaluateAll((list) => list.map((i) => [i.dataset.scene, i.classList.contains('kv-group-start')])),
        [['a1', true], ['b1', true], ['b2', false], ['b3', false], ['c1', true]]);
      const fetched = requests.filter((u) => u.includes('/panoramas/')).map((u) => path.basename(u));
      assert.ok(panoramasBefore >= 1 && fetched.every((f) => ['R0010001.JPG', 'R0010002.JPG'].includes(f)),
        `the overview never fetches the panoramas (only the start and its neighbour): ${fetched}`);
      assert.ok(!requests.some((u) => u.includes('rundgang-vorschlaege/')), 'nor anything of the report');
      await page.locator('#kv-gallery-close').click();
      for (let i = 0; i < 25; i += 1) {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('.kv-gallery'))), false,
          'Tab never lands in the closed overview');
      }
      await page.locator('.kv-gallery-button').click();
      await page.locator('.kv-gallery-item[data-scene="c1"]').click();
      await waitForScene(page, 'c1');
    });
  });

  it('tells visitors about the tour and how to move, without producer details', async () => {
    await withViewer('plan', {}, async ({ page, open }) => {
      await open();
      await waitForScene(page, 'a1');
      await page.locator('.kv-info-button').click();
      const panel = page.locator('.kv-info');
      await panel.waitFor({ state: 'visible' });
      const textOf = await panel.textContent();
      for (const part of ['Haus am Hang', 'So bewegen Sie sich', 'Link kopieren']) {
        assert.ok(textOf.includes(part), `info panel shows "${part}": ${textOf}`);
      }
      for (const part of ['Verlässlichkeit', 'R0010009', 'zu dunkel', 'Vorschläge']) {
        assert.ok(!textOf.includes(part), `no producer detail "${part}"`);
      }
      assert.equal(await page.locator('#kv-proposal-link').count(), 0);
      await page.locator('#kv-copy-link').click();
      await page.locator('#kv-copy-state').filter({ hasText: /Link/ }).waitFor();

      await page.evaluate(() => { location.hash = '#szene=b2'; });
      await waitForScene(page, 'b2');
      await page.locator('.psv-description-button').click();
      const description = await page.locator('.psv-panel-content').textContent();
      assert.match(description, /3 Perspektiven von R0010002\.JPG bis R0010004\.JPG/);
      // The scan's notes on the photo are for the producer, not for visitors.
      assert.doesNotMatch(description, /Bild wirkt unscharf/);
      assert.ok(!(await page.content()).includes('/home/nutzer'), 'the source folder is never shown');
    });
  });

  it('fits a phone-sized window', async () => {
    const viewport = { width: 390, height: 760 };
    await withViewer('plan', { viewport }, async ({ page, open }) => {
      await open('#szene=b1');
      await waitForScene(page, 'b1');
      for (const selector of ['.kv-title', '#kv-scene-line', '#kv-floors', '#kv-back', '#kv-perspectives', '#kv-next']) {
        const box = await page.locator(selector).boundingBox();
        assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width
          && box.y + box.height <= viewport.height, `${selector} lies inside the window: ${JSON.stringify(box)}`);
      }
      assert.match(await page.locator('#kv-scene-line').textContent(), /Aufnahmepunkt 2 · Perspektive 1 von 3 · Erdgeschoss/);
      await page.locator('#kv-next').click();
      await waitForScene(page, 'b2');
    });
  });

  it('keeps arrow labels on a phone clear of the open plan and the dock, wherever one looks', async () => {
    const viewport = { width: 390, height: 760 };
    const browser = await openBrowser({ viewport, hasTouch: true });
    try {
      const { page } = browser;
      await page.goto(`${sites.plan.server.url}#szene=a1`);
      await waitForScene(page, 'a1');
      // On a phone the plan starts closed; the visitor opens it.
      const open = page.locator('.psv-map__button-close');
      const box = await open.boundingBox();
      await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForFunction(() => !document.querySelector('.psv-map')?.classList.contains('psv-map--collapsed'));
      await page.waitForTimeout(500);
      const [link] = await links(page);
      let seen = 0;
      // Turn so that the arrow passes over the plan's corner of the screen, from several heights.
      for (const pitch of [-4, 0, 4]) {
        for (let turn = -8; turn <= 24; turn += 2) {
          await page.evaluate(([yaw, p]) => { location.hash = `#szene=a1&blick=${yaw},${p}&zoom=50`; },
            [(link.yaw + turn + 360) % 360, pitch]);
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const found = await page.evaluate(() => {
            const box = (n) => n.getBoundingClientRect();
            const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
            const panels = [...document.querySelectorAll('.psv-map, .kv-dock > :not([hidden])')].map(box);
            return [...document.querySelectorAll('.kv-arrow')].filter((a) => a.offsetParent !== null).map((arrow) => {
              const label = box(arrow.querySelector('.kv-arrow-label'));
              return { onScreen: label.bottom > 0 && label.top < innerHeight, under: panels.some((p) => hit(label, p)) };
            });
          });
          for (const label of found) {
            if (!label.onScreen) continue;
            seen += 1;
            assert.equal(label.under, false, `label under a panel looking at ${turn}° past the arrow, ${pitch}° up`);
          }
        }
      }
      assert.ok(seen > 10, `labels were on screen: ${seen}`);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  it('places a link at the true bearing, with the photo heading applied once', async () => {
    // P looks north-east (40°) and carries that heading twice: in the document and as GPano XMP.
    // Q lies 12 m away at a bearing of 130°, so in P's photo it is 90° right of the centre,
    // where a red band is painted. Q's only heading is its own GPano value (300°); P lies at
    // 310° from Q, 10° right of Q's centre, where Q has its red band.
    const q = offset(ORIGIN, 130, 12);
    const scenes = chain([
      { id: 'p', file: 'P.JPG', title: 'Aufnahmepunkt 1', station: 'punkt-001', asset: 'panoramas/P.JPG',
        gps: { latitude: ORIGIN.latitude, longitude: ORIGIN.longitude, altitudeMeters: null, directionDegrees: 40.0 } },
      { id: 'q', file: 'Q.JPG', title: 'Aufnahmepunkt 2', station: 'punkt-002', asset: 'panoramas/Q.JPG',
        gps: { latitude: q.latitude, longitude: q.longitude, altitudeMeters: null, directionDegrees: null } },
    ]);
    await site('bearing', async (dir) => {
      makeViewerSite(dir, { version: 1, title: 'Peilung', startScene: 'p', floorplan: null, floors: [], stations: [], scenes });
      await paintPanorama(path.join(dir, 'panoramas/P.JPG'), { width: 2048, height: 1024, mark: 90 });
      await paintPanorama(path.join(dir, 'panoramas/Q.JPG'), { width: 2048, height: 1024, mark: 10, rgb: [70, 130, 80] });
      withGpanoHeading(path.join(dir, 'panoramas/P.JPG'), 40);
      withGpanoHeading(path.join(dir, 'panoramas/Q.JPG'), 300);
      return {};
    });
    await withViewer('bearing', {}, async ({ page, open }) => {
      await open('#szene=p&blick=130,0&zoom=60');
      await waitForScene(page, 'p');
      const [forward] = await links(page);
      assert.equal(forward.target, 'q');
      assert.equal(forward.placement, 'bearing');
      assert.ok(angleGap(forward.yaw, 130) < 1, `link at ${forward.yaw}°, expected 130°`);
      const [r, g, b] = await centreColour(page);
      assert.ok(r > 180 && g < 90 && b < 90, `the view towards the link shows the red band: ${[r, g, b]}`);

      await page.locator('#kv-next').click();
      await waitForScene(page, 'q');
      const [back] = await links(page);
      assert.equal(back.placement, 'bearing');
      assert.ok(angleGap(back.yaw, 310) < 1, `link back at ${back.yaw}°, expected 310°`);
      await page.evaluate(() => { location.hash = '#szene=q&blick=310,0&zoom=60'; });
      await page.waitForFunction(() => Math.abs(((window.__kalvoViewer.view().yaw - 310 + 540) % 360) - 180) < 0.5);
      const [r2, g2, b2] = await centreColour(page);
      assert.ok(r2 > 180 && g2 < 90 && b2 < 90, `Q's own heading is applied: ${[r2, g2, b2]}`);
    });
    // Opened without a direction, a scene shows its photo's centre, also when only the photo
    // itself knows which way that is.
    await withViewer('bearing', {}, async ({ page, open }) => {
      await open('#szene=q');
      const view = await waitForScene(page, 'q');
      assert.ok(angleGap(view.yaw, 300) < 0.5, `Q opens at its centre: ${view.yaw}`);
    });
  });

  it('turns a panorama by the true heading its tour data states, before the raw GPS direction and the photo', async () => {
    // P's compass read 36° magnetic (GPS direction and GPano alike); the build stated 40° true
    // in its "orientation". Q lies 12 m away at a bearing of 130°, 90° right of P's centre, where
    // a narrow red band is: centred only with 40° applied. Q states no heading.
    const q = offset(ORIGIN, 130, 12);
    const orientation = (heading) => ({
      headingDegrees: heading, headingSource: heading === null ? null : 'GPano',
      declinationDegrees: heading === null ? null : 4.0, pitchDegrees: 0.0, rollDegrees: 0.0,
    });
    const scenes = chain([
      { id: 'p', file: 'P.JPG', title: 'Aufnahmepunkt 1', station: 'punkt-001', asset: 'panoramas/P.JPG',
        gps: { latitude: ORIGIN.latitude, longitude: ORIGIN.longitude, altitudeMeters: null, directionDegrees: 36.0 },
        orientation: orientation(40.0) },
      { id: 'q', file: 'Q.JPG', title: 'Aufnahmepunkt 2', station: 'punkt-002', asset: 'panoramas/Q.JPG',
        gps: { latitude: q.latitude, longitude: q.longitude, altitudeMeters: null, directionDegrees: null },
        orientation: orientation(null) },
    ]);
    await site('true-north', async (dir) => {
      makeViewerSite(dir, { version: 1, title: 'Kompass', startScene: 'p', floorplan: null, floors: [], stations: [], scenes });
      await paintPanorama(path.join(dir, 'panoramas/P.JPG'), { width: 2048, height: 1024, mark: 90, markWidth: 2 });
      await paintPanorama(path.join(dir, 'panoramas/Q.JPG'), { width: 2048, height: 1024, rgb: [70, 130, 80] });
      withGpanoHeading(path.join(dir, 'panoramas/P.JPG'), 36);
      return {};
    });
    await withViewer('true-north', {}, async ({ page, open }) => {
      await open('#szene=p&blick=130,0&zoom=60');
      await waitForScene(page, 'p');
      const [forward] = await links(page);
      assert.equal(forward.placement, 'bearing');
      assert.ok(angleGap(forward.yaw, 130) < 1, `link at ${forward.yaw}°, expected 130°`);
      const [r, g, b] = await centreColour(page);
      assert.ok(r > 180 && g < 90 && b < 90, `the view towards the link shows the red band: ${[r, g, b]}`);
      await page.locator('#kv-next').click();
      await waitForScene(page, 'q');
      const [back] = await links(page);
      assert.notEqual(back.placement, 'bearing', 'no heading, no arrow placed as if there were one');
    });
  });

  it('never requests the file of a private scene of a profile tour', async () => {
    const scene = (id, file, extra) => ({ id, file, station: `st-${id}`, floor: 'eg', map: { x: 30, y: 40 }, ...extra });
    const scenes = chain([
      scene('s1', 'S1.JPG', { title: 'Diele <b>&</b> Flur', asset: 'panoramas/S1.JPG', isPublic: true, access: 'public' }),
      scene('s2', 'GEHEIM.JPG', { title: 'Büro', isPublic: false, access: 'private', encryptedAsset: 'verschluesselt/geheim.bin' }),
      scene('s3', 'INTERN.JPG', { title: 'Archiv', access: 'private', encryptedAsset: 'verschluesselt/intern.bin' }),
      scene('s4', 'S4.JPG', { title: 'Garten', isPublic: 'ja', map: { x: 70, y: 60 } }),
      scene('s5', 'LEER.JPG', { title: 'Keller', isPublic: [], encryptedAsset: 'verschluesselt/leer.bin' }),
    ]);
    await site('profile', async (dir) => {
      makeViewerSite(dir, {
        version: 2, tourId: 'testhaus', title: 'Testhaus', sceneCount: 5, stationCount: 5, startScene: 's2',
        floorplan: null,
        floors: [{ key: 'eg', title: 'Erdgeschoss', short: 'EG', order: 0,
          plan: { asset: 'plaene/eg.png', alt: 'Grundriss EG', note: '', width: 400, height: 300, aspectRatio: 1.333 } }],
        stations: [], scenes, edges: [], excluded: [], privacy: { verifierAsset: 'verschluesselt/check.bin' },
        profile: { name: 'Testhaus', manifest: '/home/nutzer/profil/tour.json' },
      }, {
        'plaene/eg.png': paintPng(400, 300, () => [240, 238, 230]),
        'verschluesselt/geheim.bin': 'x', 'verschluesselt/intern.bin': 'x', 'verschluesselt/leer.bin': 'x',
        'verschluesselt/check.bin': 'x', 'panoramas/GEHEIM.JPG': 'x', 'panoramas/INTERN.JPG': 'x',
      });
      await paintPanorama(path.join(dir, 'panoramas/S1.JPG'));
      await paintPanorama(path.join(dir, 'panoramas/S4.JPG'), { rgb: [150, 130, 60] });
      return {};
    });
    const secret = /GEHEIM|INTERN|LEER|verschluesselt/;
    await withViewer('profile', {}, async ({ page, open, requests }) => {
      await open();
      assert.equal((await waitForScene(page)).scene, 's4', 'a private start scene hands over to the next public one');
      assert.deepEqual((await links(page)).map((l) => l.target), ['s1'], 'the way back passes the private scenes');
      await page.locator('#kv-back').click();
      await waitForScene(page, 's1');
      assert.match(await page.locator('.psv-caption-content').textContent(), /Diele <b>&<\/b> Flur/, 'titles are text, not markup');
      await page.evaluate(() => { location.hash = '#szene=s2'; });
      await page.getByText('Die Szene „s2“ gehört nicht zu diesem Rundgang.').waitFor();
      await page.locator('.kv-gallery-button').click();
      assert.deepEqual(await page.locator('.kv-gallery-item').evaluateAll((l) => l.map((i) => i.dataset.scene)), ['s1', 's4']);
      await page.locator('.kv-gallery-item[data-scene="s4"]').click();
      await waitForScene(page, 's4');
      await page.locator('.kv-info-button').click();
      await page.locator('.kv-info').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#kv-proposal-link').count(), 0, 'no proposal page in a profile tour');
      assert.deepEqual(requests.filter((u) => secret.test(u)), []);
      assert.ok(!(await page.content()).includes('/home/nutzer'));
    });
  });

  it('explains a missing or broken document, a page opened from disk and a browser without WebGL', async () => {
    const cases = [
      { name: 'fehlt', doc: null, kind: 'missing', text: 'Die Rundgangsdaten fehlen' },
      { name: 'kaputt', doc: '{"version": 1, "scenes": [', kind: 'invalid', text: 'beschädigt' },
      { name: 'leer', doc: { version: 1, scenes: [] }, kind: 'invalid', text: 'keine Szenen' },
      { name: 'privat', doc: { version: 2, scenes: [{ id: 'x', file: 'X.JPG', isPublic: false }] }, kind: 'invalid', text: 'keine öffentlich sichtbare Szene' },
      { name: 'webgl', doc: null, kind: 'webgl', text: 'keine 360-Grad-Ansicht', args: ['--disable-webgl', '--disable-3d-apis'] },
      { name: 'datei', doc: null, kind: 'file', text: 'RUNDGANG_STARTEN.bat', fromDisk: true },
      { name: 'bild', doc: { version: 1, scenes: [{ id: 'a', file: 'FEHLT.JPG' }] }, kind: 'panorama', text: 'Bilddatei des Startpunkts' },
    ];
    for (const c of cases) {
      await site(`fehler-${c.name}`, async (dir) => {
        makeViewerSite(dir, c.doc);
        return {};
      });
      // A missing file is logged by the browser itself, and a page from disk cannot load its module.
      await withViewer(`fehler-${c.name}`, { clean: false, args: c.args }, async ({ page, open }) => {
        if (c.fromDisk) await page.goto(pathToFileURL(path.join(sites[`fehler-${c.name}`].dir, 'index.html')).href);
        else await open();
        const message = page.locator(`.kv-message[data-error="${c.kind}"]`);
        await message.waitFor({ state: 'visible' });
        assert.ok((await message.textContent()).includes(c.text), `${c.name}: ${await message.textContent()}`);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.kalvoState), 'error');
      });
      await sites[`fehler-${c.name}`].server.stop();
    }
  });
});
