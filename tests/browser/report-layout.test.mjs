// Layout of the proposal report page, measured in Chromium on reports of the real program:
// the demo shoot as it comes, and a copy in which a place and a timelapse were taken some
// 400 m away and one lone photo 3 km away (a GPS error as receivers make them).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';
import {
  SKIP, analyze, makeShoot, moveGpsNorth, withReportPage, readJson, serve, tempDir,
  waitForSelectionLoaded,
} from './harness.mjs';

const DESKTOP = { width: 1400, height: 900 };
const PHONE = { width: 390, height: 844 };

// ---------------------------------------------------------------- measuring in the page

/** Rectangles of the map's markers, and the map's own, in page coordinates. */
function markerBoxes(page) {
  return page.evaluate(() => {
    const box = (node) => {
      const r = node.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    return {
      map: box(document.getElementById('route-map-wrap')),
      markers: [...document.querySelectorAll('#map-markers .map-marker')].map((node) => ({
        station: node.dataset.station, outside: node.classList.contains('is-outside'),
        tag: node.tagName, ...box(node),
      })),
    };
  });
}

function assertApartAndInside({ map, markers }, where) {
  for (const m of markers) {
    assert.ok(m.left >= map.left && m.right <= map.right && m.top >= map.top && m.bottom <= map.bottom,
      `${where}: marker ${m.station} lies inside the map`);
  }
  for (let i = 0; i < markers.length; i += 1) {
    for (let j = i + 1; j < markers.length; j += 1) {
      const a = markers[i];
      const b = markers[j];
      const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5
        && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
      assert.ok(!overlap, `${where}: markers ${a.station} and ${b.station} overlap`);
    }
  }
}

async function openMap(page) {
  await page.locator('#ordering-disclosure > summary').click();
  await page.locator('#map-markers .map-marker').first().waitFor();
}

// Waits until the map has drawn `orderingId`, in the view `view` ("auto" or "all") if given.
async function mapDrawn(page, orderingId, view = null) {
  await page.waitForFunction(([id, wanted]) => {
    const wrap = document.getElementById('route-map-wrap');
    return wrap.dataset.ordering === id && (!wanted || wrap.dataset.view === wanted);
  }, [orderingId, view]);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

describe('proposal report layout', { skip: SKIP, timeout: 900_000 }, () => {
  let work;
  let demo;
  let far;

  before(async () => {
    work = tempDir('layout');
    const shoot = await makeShoot(path.join(work, 'shoot'));
    const demoDir = await analyze(shoot, path.join(work, 'out-demo'));
    const demoData = readJson(path.join(demoDir, 'route-proposals.json'));

    // The far variant: the station of the place 420 m and that of the timelapse 480 m to the
    // north, and one lone single-photo station 3 km away.
    const station = (key) => demoData.stations.find((s) => s.key === key);
    const place = station(demoData.proposals.find((p) => p.kind === 'location').stationKey);
    const timelapse = station(demoData.proposals.find((p) => p.kind === 'timelapse').stationKey);
    const lone = demoData.stations.find((s) => s.imageCount === 1 && s.proposalIds.length === 0
      && s.chronologicalIndex > 2 && s.latitude !== null);
    assert.ok(place && timelapse && lone, 'the demo shoot has a place, a timelapse and lone stations');
    const files = (s) => s.images.map((image) => image.relativePath);
    const farShoot = path.join(work, 'shoot-weit');
    fs.cpSync(shoot, farShoot, { recursive: true, preserveTimestamps: true });
    assert.equal(moveGpsNorth(farShoot, files(place), 420), place.imageCount);
    assert.equal(moveGpsNorth(farShoot, files(timelapse), 480), timelapse.imageCount);
    assert.equal(moveGpsNorth(farShoot, files(lone), 3000), 1);
    const farDir = await analyze(farShoot, path.join(work, 'out-weit'));
    const farData = readJson(path.join(farDir, 'route-proposals.json'));
    const keyOf = (s) => farData.stations.find((row) => row.files.includes(s.files[0])).key;

    demo = { dir: demoDir, data: demoData, server: await serve(demoDir) };
    far = {
      dir: farDir, data: farData, server: await serve(farDir),
      place: keyOf(place), timelapse: keyOf(timelapse), lone: keyOf(lone),
    };
    for (const report of [demo, far]) {
      report.tileOrigin = new URL(report.data.mapTiles.urlTemplate.replace(/\{[a-z]\}/g, '0')).origin;
    }
  });

  after(async () => {
    await demo?.server.stop();
    await far?.server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  const withPage = withReportPage;

  it('keeps labels whole, headings shown and ordering titles uncut from phone to desktop', async () => {
    const widths = [1920, 1400, 1280, 1024, 768, 600, 414, 390, 360];
    await withPage(demo, {}, async ({ page }) => {
      await page.goto(demo.server.url);
      await waitForSelectionLoaded(page);
      await page.locator('#ordering-disclosure > summary').click();
      for (const width of widths) {
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        const found = await page.evaluate(() => {
          // Fact labels: every word of a label on one line and inside its tile.
          const words = [];
          const tops = [];
          for (const fact of document.querySelectorAll('.summary .fact')) {
            const tile = fact.getBoundingClientRect();
            tops.push(Math.round(tile.top));
            const label = [...fact.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
            const text = label.textContent;
            for (const match of text.matchAll(/\S+/g)) {
              const range = document.createRange();
              range.setStart(label, match.index);
              range.setEnd(label, match.index + match[0].length);
              const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
              const r = range.getBoundingClientRect();
              words.push({ word: match[0], lines: lines.size, inside: r.left >= tile.left && r.right <= tile.right + 0.5 });
            }
          }
          // The selection bar's heading.
          const heading = document.getElementById('selection-heading');
          const box = heading.getBoundingClientRect();
          const shown = getComputedStyle(heading).display !== 'none' && getComputedStyle(heading).visibility !== 'hidden'
            && box.width > 0 && box.height > 0 && box.left >= 0 && box.right <= window.innerWidth;
          // Ordering titles: each fits the list's text box when chosen.
          const select = document.getElementById('ordering-select');
          const style = getComputedStyle(select);
          const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          const probe = document.createElement('span');
          probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${style.font};letter-spacing:${style.letterSpacing}`;
          document.body.append(probe);
          const cut = [...select.options].filter((option) => {
            probe.textContent = option.textContent;
            return probe.getBoundingClientRect().width > room + 0.5;
          }).map((option) => option.textContent);
          probe.remove();
          const panel = select.closest('.route-panel').getBoundingClientRect();
          const selectBox = select.getBoundingClientRect();
          return {
            words, tops, shown, cut,
            selectInside: selectBox.left >= panel.left && selectBox.right <= panel.right + 0.5,
            overflow: document.documentElement.scrollWidth - window.innerWidth,
          };
        });
        const where = `${width} px`;
        assert.deepEqual(found.words.filter((w) => w.lines !== 1 || !w.inside), [], `${where}: fact labels break inside a word`);
        const perRow = [...found.tops.reduce((rows, top) => rows.set(top, (rows.get(top) || 0) + 1), new Map()).values()];
        assert.ok(perRow.every((n) => n === perRow[0]), `${where}: fact rows ${perRow} are equally full`);
        assert.ok(found.shown, `${where}: the selection bar shows its heading`);
        assert.deepEqual(found.cut, [], `${where}: ordering titles cut in the list`);
        assert.ok(found.selectInside, `${where}: the ordering list fits its panel`);
        assert.ok(found.overflow <= 0, `${where}: page is ${found.overflow}px wider than the window`);
      }
    });
  });

  it('gives every button on a phone and on a touch screen a target of at least 44 px', async () => {
    const cases = [
      { name: 'phone', viewport: PHONE, hasTouch: false },
      { name: 'touch tablet', viewport: { width: 1024, height: 768 }, hasTouch: true },
    ];
    const proposal = demo.data.proposals.find((p) => p.sceneIds.length > 1);
    for (const { name, viewport, hasTouch } of cases) {
      await withPage(demo, { viewport, hasTouch }, async ({ page }) => {
        // Opened as a file, so that the clicks below change only this browser's storage.
        await page.goto(pathToFileURL(path.join(demo.dir, 'index.html')).href);
        await waitForSelectionLoaded(page, 'local');
        const small = await page.locator('main button').evaluateAll((nodes) => nodes
          .filter((n) => n.offsetParent !== null && !n.closest('#route-map-wrap'))
          .map((n) => ({ n, r: n.getBoundingClientRect() }))
          .filter(({ r }) => r.height < 44 || (r.width < 44 && r.height < 44) || r.width < 44)
          .map(({ n, r }) => `${n.className || n.id} ${Math.round(r.width)}×${Math.round(r.height)}`));
        assert.deepEqual(small, [], `${name}: buttons under 44 px`);

        // The target is real: a tap at the outer edge of the grey-out button, off its round
        // badge, greys the image out; the thumbnails' targets do not overlap.
        const thumb = page.locator(`[data-proposal-id="${proposal.id}"] .thumb`).nth(1);
        const toggle = thumb.locator('.thumb-toggle');
        await thumb.scrollIntoViewIfNeeded();
        const box = await toggle.boundingBox();
        await page.mouse.click(box.x + 3, box.y + box.height - 3);
        assert.equal(await toggle.getAttribute('aria-pressed'), 'true', `${name}: the tap reached the button`);
        const clash = await page.locator(`[data-proposal-id="${proposal.id}"] .thumb`).evaluateAll((thumbs) => {
          const rects = thumbs.map((t) => [t.querySelector('.thumb-open'), t.querySelector('.thumb-toggle')]
            .map((n) => n.getBoundingClientRect()));
          const hit = (a, b) => Math.min(a.right, b.right) > Math.max(a.left, b.left)
            && Math.min(a.bottom, b.bottom) > Math.max(a.top, b.top);
          return rects.flatMap(([, toggleBox], i) => rects
            .filter((_, j) => j !== i)
            .filter(([open, other]) => hit(toggleBox, open) || hit(toggleBox, other))
            .map(() => i));
        });
        assert.deepEqual(clash, [], `${name}: a grey-out button reaches into another thumbnail`);
      });
    }
  });

  it('keeps the markers of the demo shoot apart in every ordering, on desktop and phone', async () => {
    for (const viewport of [DESKTOP, PHONE]) {
      await withPage(demo, { viewport }, async ({ page }) => {
        await page.goto(demo.server.url);
        await openMap(page);
        for (const ordering of demo.data.orderings) {
          await page.selectOption('#ordering-select', ordering.id);
          await mapDrawn(page, ordering.id);
          const boxes = await markerBoxes(page);
          assert.equal(boxes.markers.length, ordering.stationOrder.length);
          assertApartAndInside(boxes, `${viewport.width} px, ${ordering.id}`);
        }
      });
    }
  });

  it('keeps far capture points with a place and a timelapse on the map and reachable', async () => {
    const recommended = far.data.recommendedStrategy;
    const place = far.data.proposals.find((p) => p.kind === 'location');
    assert.equal(place.stationKey, far.place);
    for (const viewport of [DESKTOP, PHONE]) {
      await withPage(far, { viewport }, async ({ page }) => {
        await page.goto(far.server.url);
        await openMap(page);
        await mapDrawn(page, recommended, 'auto');
        const where = `${viewport.width} px`;

        // The first view is fitted to the main area; the three far stations wait at the edge.
        let boxes = await markerBoxes(page);
        assertApartAndInside(boxes, `${where}, main area`);
        const byStation = new Map(boxes.markers.map((m) => [m.station, m]));
        for (const key of [far.place, far.timelapse, far.lone]) {
          assert.equal(byStation.get(key)?.outside, true, `${where}: ${key} is shown at the edge`);
          assert.equal(byStation.get(key).tag, 'BUTTON', `${where}: ${key} can be used`);
        }
        const main = boxes.markers.filter((m) => !m.outside);
        assert.equal(main.length, boxes.markers.length - 3);
        const spread = Math.max(
          (Math.max(...main.map((m) => m.right)) - Math.min(...main.map((m) => m.left))) / (boxes.map.right - boxes.map.left),
          (Math.max(...main.map((m) => m.bottom)) - Math.min(...main.map((m) => m.top))) / (boxes.map.bottom - boxes.map.top));
        assert.ok(spread >= 0.5, `${where}: the main area fills the map (${spread.toFixed(2)})`);
        const status = await page.locator('#map-status').textContent();
        assert.match(status, /3 weit entfernte Aufnahmepunkte liegen außerhalb des Ausschnitts/);
        assert.match(status, /darunter 1 vermutlicher GPS-Ausreißer/);

        // The far place opens from its marker.
        await page.locator(`#map-markers [data-station="${far.place}"]`).click();
        await page.locator('#viewer-controls').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#viewer-title').textContent(), place.title);
        await page.locator('#viewer-close').click();

        // "Alle Aufnahmepunkte zeigen" fits the view to every station, and back.
        const toggle = page.locator('#map-view-toggle');
        await toggle.click();
        await mapDrawn(page, recommended, 'all');
        boxes = await markerBoxes(page);
        assertApartAndInside(boxes, `${where}, all stations`);
        assert.deepEqual(boxes.markers.filter((m) => m.outside), []);
        assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
        assert.equal(await page.locator('#map-status').textContent(), '');
        await toggle.click();
        await mapDrawn(page, recommended, 'auto');
        assert.equal((await markerBoxes(page)).markers.filter((m) => m.outside).length, 3);
      });
    }
  });

  it('decides which far stations join the view by how many photos back them and the size they cost', async () => {
    // Stations in metres east and north of a spot, with their image count; `far` are the keys
    // expected outside the view, `suspects` how many of them count as GPS errors.
    const grid = (size, images = 1) => [[0, 0], [size, 0], [0, size], [size, size], [size / 2, size / 2]]
      .map(([east, north], i) => ({ key: `kern-${i}`, east, north, images }));
    const cases = [
      { name: 'a lone fix 3 km away', stations: [...grid(100), { key: 'weit', east: 50, north: 3000, images: 1 }],
        far: ['weit'], suspects: 1 },
      { name: 'a timelapse 450 m from a small house', stations: [...grid(100), { key: 'weit', east: 50, north: 550, images: 14 }],
        far: ['weit'], suspects: 0 },
      { name: 'a timelapse 450 m from a large estate', stations: [...grid(260), { key: 'weit', east: 130, north: 710, images: 14 }],
        far: [], suspects: 0 },
      { name: 'two single photos side by side 3 km away',
        stations: [...grid(100), { key: 'weit-1', east: 50, north: 3000, images: 1 }, { key: 'weit-2', east: 70, north: 3000, images: 1 }],
        far: ['weit-1', 'weit-2'], suspects: 0 },
      { name: 'too few stations to tell', stations: [{ key: 'a', east: 0, north: 0, images: 1 }, { key: 'b', east: 10, north: 0, images: 1 },
        { key: 'weit', east: 0, north: 3000, images: 1 }], far: [], suspects: 0 },
    ];
    await withPage(demo, {}, async ({ page }) => {
      await page.goto(demo.server.url);
      await waitForSelectionLoaded(page);
      for (const { name, stations, far: expected, suspects } of cases) {
        const frame = await page.evaluate((list) => {
          const lat0 = 48.137154;
          const items = list.map((s) => ({
            key: s.key,
            station: {
              key: s.key, imageCount: s.images, proposalIds: [],
              latitude: lat0 + s.north / 111320,
              longitude: 11.576124 + s.east / (111320 * Math.cos((lat0 * Math.PI) / 180)),
            },
          }));
          const result = window.kalvoReport.map.viewFrame(items, 900, 500);
          return { outside: result.outside.map((item) => item.key), suspects: result.suspects };
        }, stations);
        assert.deepEqual(frame, { outside: expected, suspects }, name);
      }
    });
  });
});
