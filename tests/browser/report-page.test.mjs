// The proposal report page in Chromium against the real program: a demo shoot is analysed
// (once with GPS, once with the GPS taken out), the report is served by `kalvo_tour_app serve`,
// and the page is used as a person would.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';
import {
  SKIP, analyze, makeShoot, nextSave, withReportPage, pageData, readJson, serve, stripGps,
  tempDir, waitForSelectionLoaded,
} from './harness.mjs';

describe('proposal report page', { skip: SKIP, timeout: 900_000 }, () => {
  let work;
  let gps;
  let plain;

  before(async () => {
    work = tempDir('work');
    const shoot = await makeShoot(path.join(work, 'shoot'));
    const bare = path.join(work, 'shoot-ohne-gps');
    fs.cpSync(shoot, bare, { recursive: true, preserveTimestamps: true });
    assert.ok(stripGps(bare) > 0, 'the demo shoot carries GPS that can be taken out');
    const [gpsReport, plainReport] = await Promise.all([
      analyze(shoot, path.join(work, 'out-gps')),
      analyze(bare, path.join(work, 'out-ohne-gps')),
    ]);
    gps = { dir: gpsReport, server: await serve(gpsReport), data: readJson(path.join(gpsReport, 'route-proposals.json')) };
    plain = { dir: plainReport, server: await serve(plainReport), data: readJson(path.join(plainReport, 'route-proposals.json')) };
    gps.tileOrigin = new URL(gps.data.mapTiles.urlTemplate.replace(/\{[a-z]\}/g, '0')).origin;
  });

  after(async () => {
    await gps?.server.stop();
    await plain?.server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  // Every test starts from an empty saved selection.
  async function resetSelection(report) {
    const response = await fetch(`${report.server.url}_kalvo-selection`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    assert.equal(response.status, 200);
  }

  const withPage = withReportPage;

  function savedFile(report) {
    return readJson(path.join(report.dir, 'route-selection.json'));
  }

  it('greys out a proposal and an image, undoes, resets, and keeps the saved state on reload', async () => {
    await resetSelection(gps);
    const location = gps.data.proposals.find((p) => p.kind === 'location');
    const other = gps.data.proposals.find((p) => p.id !== location.id && p.sceneIds.length > 1);
    assert.ok(location && other, 'the demo shoot yields a location and a second proposal');
    const image = other.sceneIds[1];

    await withPage(gps, {}, async ({ page }) => {
      const posts = [];
      page.on('request', (r) => {
        if (r.method() === 'POST') posts.push(r.headers()['content-type']);
      });
      await page.goto(gps.server.url);
      await waitForSelectionLoaded(page);
      const card = page.locator(`[data-proposal-id="${location.id}"]`);
      const thumb = page.locator(`[data-proposal-id="${other.id}"] .thumb[data-scene-id="${image}"]`);
      const summaryBefore = await page.locator('#selection-summary').textContent();
      assert.match(summaryBefore, /Alle \d+ Vorschläge ausgewählt|Der Vorschlag ist ausgewählt/);
      assert.equal(await page.locator('#undo-selection').isDisabled(), true);

      let save = await nextSave(page, () => card.locator('.card-toggle').click());
      assert.equal(save.status, 200);
      assert.deepEqual(savedFile(gps).disabledProposals, [location.id]);
      assert.match(await card.getAttribute('class'), /is-disabled/);
      assert.notEqual(await page.locator('#selection-summary').textContent(), summaryBefore);

      save = await nextSave(page, () => thumb.locator('.thumb-toggle').click());
      assert.deepEqual(save.body.disabledImages, [image]);
      assert.deepEqual(savedFile(gps).disabledImages, [image]);
      assert.equal(await thumb.locator('.thumb-toggle').getAttribute('aria-pressed'), 'true');
      assert.match(await page.locator('#selection-summary').textContent(), /1 Einzelbild ausgegraut/);

      await nextSave(page, () => page.locator('#undo-selection').click());
      assert.deepEqual(savedFile(gps).disabledImages, []);
      assert.deepEqual(savedFile(gps).disabledProposals, [location.id]);
      assert.equal(await thumb.locator('.thumb-toggle').getAttribute('aria-pressed'), 'false');

      await nextSave(page, () => thumb.locator('.thumb-toggle').click());
      await page.reload();
      await waitForSelectionLoaded(page);
      assert.match(await card.getAttribute('class'), /is-disabled/);
      assert.equal(await thumb.locator('.thumb-toggle').getAttribute('aria-pressed'), 'true');
      const onDisk = savedFile(gps);
      assert.deepEqual([onDisk.disabledProposals, onDisk.disabledImages], [[location.id], [image]]);
      assert.match(onDisk.updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);

      // "Alles verwenden" clears both lists and is itself one step of the history.
      await nextSave(page, () => page.locator('#reset-selection').click());
      assert.deepEqual([savedFile(gps).disabledProposals, savedFile(gps).disabledImages], [[], []]);
      assert.doesNotMatch(await card.getAttribute('class'), /is-disabled/);
      await nextSave(page, () => page.locator('#undo-selection').click());
      assert.deepEqual([savedFile(gps).disabledProposals, savedFile(gps).disabledImages], [[location.id], [image]]);
      await nextSave(page, () => page.locator('#reset-selection').click());
      assert.deepEqual(savedFile(gps).disabledProposals, []);

      assert.ok(posts.length >= 7);
      assert.ok(posts.every((type) => type === 'application/json'), `POST content types: ${posts}`);
    });
  });

  it('shows a timelapse as its GIF and cycles the previews of a location', async () => {
    const timelapse = gps.data.proposals.find((p) => p.kind === 'timelapse' && p.asset);
    const location = gps.data.proposals.find((p) => p.kind === 'location' && p.sceneIds.length >= 2);
    assert.ok(timelapse && location, 'the demo shoot yields a timelapse with a GIF and a location');

    await withPage(gps, {}, async ({ page }) => {
      await page.goto(gps.server.url);
      const dialog = page.locator('#proposal-viewer');
      const opener = page.locator(`[data-proposal-id="${timelapse.id}"] .card-open`);
      await opener.click();
      await page.waitForFunction(() => {
        const gif = document.querySelector('#viewer-stage img.viewer-gif');
        return gif && gif.complete && gif.naturalWidth > 0;
      });
      assert.equal(await dialog.evaluate((d) => d.open), true);
      assert.equal(await page.locator('#viewer-title').textContent(), timelapse.title);
      assert.ok((await page.locator('.viewer-gif').getAttribute('src')).endsWith(timelapse.asset));
      assert.equal(await page.locator('#viewer-progress-wrap').isHidden(), true);
      await page.keyboard.press('Escape');
      assert.equal(await dialog.evaluate((d) => d.open), false);
      assert.equal(await opener.evaluate((node) => node === document.activeElement), true);

      await page.locator(`[data-proposal-id="${location.id}"] .card-open`).click();
      await page.locator('#viewer-controls').waitFor({ state: 'visible' });
      const count = location.sceneIds.length;
      assert.equal(await page.locator('#viewer-progress').evaluate((p) => p.value), 100);
      assert.equal(await page.locator('.viewer-layer').count(), count);
      const current = () => page.locator('.viewer-layer.is-current').getAttribute('src');
      const caption = () => page.locator('#viewer-caption').textContent();
      assert.match(await caption(), new RegExp(`^Bild 1 von ${count}`));
      assert.match(await current(), new RegExp(`previews/${location.sceneIds[0]}\\.jpg$`));
      // Playing on its own: the second preview fades in after a few seconds.
      await page.waitForFunction((n) => document.getElementById('viewer-caption').textContent.startsWith(`Bild 2 von ${n}`),
        count, { timeout: 8_000 });
      await page.keyboard.press(' ');
      assert.equal(await page.locator('#viewer-play').textContent(), 'Abspielen');
      await page.keyboard.press('ArrowRight');
      assert.match(await caption(), new RegExp(`^Bild ${count > 2 ? 3 : 1} von ${count}`));
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.match(await caption(), new RegExp(`^Bild 1 von ${count}`));
      await page.waitForTimeout(3_600);
      assert.match(await caption(), new RegExp(`^Bild 1 von ${count}`), 'paused stays put');
      await page.locator('#viewer-next').click();
      assert.match(await current(), new RegExp(`previews/${location.sceneIds[1]}\\.jpg$`));
      await page.locator('#viewer-close').click();
      assert.equal(await dialog.evaluate((d) => d.open), false);
    });
  });

  it('draws each ordering with markers and lines, from tiles or without them', async () => {
    const orderings = gps.data.orderings;
    const full = orderings.find((o) => o.id === gps.data.recommendedStrategy);
    const other = orderings.find((o) => o.stationOrder.join() !== full.stationOrder.join()) || orderings[1];
    const routeLinks = (o) => o.connections.filter((c) => !c.sessionBreak).length;

    for (const tiles of ['serve', 'fail']) {
      await withPage(gps, { tiles }, async ({ page, tileRequests }) => {
        await page.goto(gps.server.url);
        await page.locator('#ordering-disclosure > summary').click();
        const markers = page.locator('#map-markers .map-marker');
        await page.waitForFunction((n) => document.querySelectorAll('#map-markers .map-marker').length === n,
          full.stationOrder.length);
        assert.equal(await page.locator('#route-map-wrap').getAttribute('data-mode'), 'gps');
        assert.equal(await page.locator('#route-title').textContent(), full.title);
        const lines = Number(await page.locator('#route-map').getAttribute('data-lines'));
        assert.ok(lines >= 1 && lines <= routeLinks(full), `lines ${lines} of ${routeLinks(full)} route links`);
        const before = await page.locator('#route-map').evaluate((c) => c.toDataURL());

        await page.selectOption('#ordering-select', other.id);
        await page.waitForFunction((id) => document.getElementById('route-map-wrap').dataset.ordering === id, other.id);
        await page.waitForFunction(() => new Promise(requestAnimationFrame).then(() => true));
        assert.equal(await page.locator('#route-title').textContent(), other.title);
        assert.equal(await page.locator('#route-description').textContent(), other.description);
        assert.equal(await markers.count(), other.stationOrder.length);
        assert.deepEqual(await markers.evaluateAll((nodes) => nodes.map((n) => n.dataset.station)), other.stationOrder);
        assert.ok(Number(await page.locator('#route-map').getAttribute('data-lines')) <= routeLinks(other));
        if (other.stationOrder.join() !== full.stationOrder.join()) {
          assert.notEqual(await page.locator('#route-map').evaluate((c) => c.toDataURL()), before, 'the map was redrawn');
        }

        if (tiles === 'serve') {
          assert.ok(tileRequests.length > 0, 'tiles were asked for');
          assert.ok(tileRequests.every((u) => /\/\d+\/\d+\/\d+\.png$/.test(u)), tileRequests.join());
          await page.waitForFunction(() => [...document.querySelectorAll('.osm-tile')].some((t) => t.naturalWidth === 256));
        } else {
          await page.waitForFunction(() => document.getElementById('route-map-wrap').classList.contains('tiles-failed'));
          assert.match(await page.locator('#map-status').textContent(), /Kartenkacheln nicht erreichbar/);
        }
      });
    }
  });

  it('shows a relative sketch without GPS and asks for no tiles', async () => {
    await withPage(plain, {}, async ({ page, leaks }) => {
      await page.goto(plain.server.url);
      await page.locator('#ordering-disclosure > summary').click();
      const ordering = plain.data.orderings.find((o) => o.id === plain.data.recommendedStrategy);
      await page.waitForFunction((n) => document.querySelectorAll('#map-markers .map-marker').length === n,
        ordering.stationOrder.length);
      assert.equal(await page.locator('#route-map-wrap').getAttribute('data-mode'), 'sketch');
      assert.equal(await page.locator('#osm-tiles img').count(), 0);
      assert.match(await page.locator('#map-status').textContent(), /Relative Skizze ohne GPS/);
      assert.equal(leaks.length, 0, 'tile requests count as leaks here: no tile origin is allowed');
      const inside = await page.locator('#map-markers .map-marker').evaluateAll((nodes) => {
        const box = document.getElementById('route-map-wrap').getBoundingClientRect();
        return nodes.every((n) => {
          const r = n.getBoundingClientRect();
          return r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom;
        });
      });
      assert.ok(inside, 'every sketch marker lies inside the map');
    });
  });

  it('keeps the selection in the browser and says so when opened without the server', async () => {
    const before = fs.readFileSync(path.join(gps.dir, 'route-selection.json'), 'utf8');
    const proposal = gps.data.proposals[0];
    await withPage(gps, {}, async ({ page }) => {
      await page.goto(pathToFileURL(path.join(gps.dir, 'index.html')).href);
      await waitForSelectionLoaded(page, 'local');
      assert.match(await page.locator('#save-status').textContent(), /nur in diesem Browser/);
      await page.locator(`[data-proposal-id="${proposal.id}"] .card-toggle`).click();
      await page.reload();
      await waitForSelectionLoaded(page, 'local');
      assert.match(await page.locator(`[data-proposal-id="${proposal.id}"]`).getAttribute('class'), /is-disabled/);
    });
    assert.equal(fs.readFileSync(path.join(gps.dir, 'route-selection.json'), 'utf8'), before);
  });

  it('follows the fragment links and reports a save that the server refuses', async () => {
    await resetSelection(gps);
    const before = fs.readFileSync(path.join(gps.dir, 'route-selection.json'), 'utf8');
    const recommended = gps.data.orderings.find((o) => o.id === 'recommended');
    const marker = path.join(gps.dir, '.kalvo-route-analysis.json');
    await withPage(gps, {}, async ({ page }) => {
      // A fragment that is no valid percent-encoding must not break the page.
      await page.goto(`${gps.server.url}#%E0`);
      await waitForSelectionLoaded(page);
      await page.locator('a[href="#recommended"]').click();
      await page.waitForFunction(() => document.getElementById('ordering-disclosure').open);
      assert.equal(await page.locator('#route-title').textContent(), recommended.title);

      // While a new analysis rewrites the folder, its marker is missing and saves are refused.
      fs.renameSync(marker, `${marker}.weg`);
      try {
        const save = await nextSave(page, () => page.locator('.card-toggle').first().click());
        assert.equal(save.status, 404);
        const status = page.locator('#save-status');
        assert.equal(await status.getAttribute('data-state'), 'error');
        assert.equal(await status.textContent(), 'Speichern fehlgeschlagen: Unbekannter lokaler Endpunkt.'
          + ' Die Auswahl bleibt vorerst in diesem Browser erhalten.');
      } finally {
        fs.renameSync(`${marker}.weg`, marker);
      }
    });
    assert.equal(fs.readFileSync(path.join(gps.dir, 'route-selection.json'), 'utf8'), before);
  });

  it('fits a phone-sized window and names every button', async () => {
    await withPage(gps, { viewport: { width: 390, height: 844 } }, async ({ page }) => {
      await page.goto(gps.server.url);
      await waitForSelectionLoaded(page);
      await page.locator('#ordering-disclosure > summary').click();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `page is ${overflow}px wider than the window`);
      const unnamed = await page.locator('button').evaluateAll((nodes) => nodes
        .filter((n) => !(n.getAttribute('aria-label') || n.textContent).trim())
        .map((n) => n.outerHTML.slice(0, 80)));
      assert.deepEqual(unnamed, []);
      await page.locator('.proposal-card .card-open').first().click();
      const box = await page.locator('#proposal-viewer').boundingBox();
      assert.ok(box.width <= 390 && box.x >= 0, `viewer ${JSON.stringify(box)}`);
    });
  });
});
