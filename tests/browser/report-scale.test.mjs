// The proposal report page of a large shoot and for assistive technology, in Chromium against
// the real program: a report of the demo shoot, and beside it the same page carrying 2 000
// proposals built from the real records (report-fixtures.mjs).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  SKIP, analyze, makeShoot, withReportPage, readJson, serve, tempDir, waitForSelectionLoaded,
} from './harness.mjs';
import { bigReportData, writeReportPage } from './report-fixtures.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const DESKTOP = { width: 1400, height: 900 };
const PHONE = { width: 390, height: 844 };

/** Waits until every card of the page is drawn. */
async function allCardsDrawn(page) {
  await page.waitForFunction(() => document.getElementById('date-sections').dataset.drawn === 'all',
    null, { timeout: 60_000 });
}

/**
 * Runs `action` while a MutationObserver watches the whole page, waits for `done` (called with
 * `scope`) and two frames, and returns the touched elements grouped: inside `scope` (a selector), in the
 * selection bar, and elsewhere (described by tag, id and class).
 */
async function touchedBy(page, scope, action, done) {
  await page.evaluate(() => {
    window.__touched = [];
    window.__observer = new MutationObserver((records) => {
      for (const record of records) {
        const node = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
        window.__touched.push(node);
      }
    });
    window.__observer.observe(document.body, {
      subtree: true, childList: true, attributes: true, characterData: true,
    });
  });
  await action();
  await page.waitForFunction(done, scope);
  return page.evaluate(async (selector) => {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    window.__observer.disconnect();
    const inScope = new Set();
    const bar = new Set();
    const elsewhere = new Set();
    const root = document.querySelector(selector);
    for (const node of window.__touched) {
      if (root.contains(node)) inScope.add(node);
      else if (node.closest('.selection-bar')) bar.add(node);
      else elsewhere.add(node);
    }
    const name = (node) => `${node.tagName.toLowerCase()}#${node.id}.${node.className}`;
    return { inScope: inScope.size, bar: bar.size, elsewhere: [...elsewhere].map(name) };
  }, scope);
}

describe('proposal report page at scale and for assistive technology', { skip: SKIP, timeout: 600_000 }, () => {
  let work;
  let report;
  let big;

  before(async () => {
    work = tempDir('scale');
    const shoot = await makeShoot(path.join(work, 'shoot'));
    const dir = await analyze(shoot, path.join(work, 'out'));
    const data = readJson(path.join(dir, 'route-proposals.json'));
    big = bigReportData(data, { proposals: 2000 });
    writeReportPage(dir, big, 'gross.html');
    report = {
      dir, data, server: await serve(dir),
      tileOrigin: new URL(data.mapTiles.urlTemplate.replace(/\{[a-z]\}/g, '0')).origin,
    };
  });

  after(async () => {
    await report?.server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  const withPage = (options, body) => withReportPage(report, options, body);

  it('greys out one of 2 000 cards, and one image, by changing only that card', async () => {
    await withPage({}, async ({ page }) => {
      await page.goto(`${report.server.url}gross.html`);
      await waitForSelectionLoaded(page);
      await allCardsDrawn(page);
      assert.equal(await page.locator('.proposal-card').count(), 2000);

      const target = big.proposals[1234];
      const card = `[data-proposal-id="${target.id}"]`;
      await page.locator(`${card} .card-toggle`).scrollIntoViewIfNeeded();
      const greyed = await touchedBy(page, card,
        () => page.locator(`${card} .card-toggle`).click(),
        (selector) => document.querySelector(selector).classList.contains('is-disabled'));
      assert.deepEqual(greyed.elsewhere, [], 'no other card or part of the page changes');
      assert.ok(greyed.inScope >= 1 && greyed.inScope <= 4, `the card changes in ${greyed.inScope} elements`);
      assert.equal(await page.locator('.proposal-card.is-disabled').count(), 1);

      const undone = await touchedBy(page, card,
        () => page.locator('#undo-selection').click(),
        (selector) => !document.querySelector(selector).classList.contains('is-disabled'));
      assert.deepEqual(undone.elsewhere, []);
      assert.ok(undone.inScope >= 1 && undone.inScope <= 4);

      const scene = target.sceneIds[1];
      const thumb = `${card} .thumb[data-scene-id="${scene}"]`;
      const image = await touchedBy(page, thumb,
        () => page.locator(`${thumb} .thumb-toggle`).click(),
        (selector) => document.querySelector(selector).classList.contains('is-disabled'));
      assert.deepEqual(image.elsewhere, [], 'only the thumbnail of the image changes');
      assert.equal(await page.locator('.thumb.is-disabled').count(), 1);
    });
  });

  it('draws the first screen of a 2 000-card page before the rest and reaches a card by its link', async () => {
    await withPage({}, async ({ page }) => {
      const last = big.proposals.at(-1);
      await page.goto(`${report.server.url}gross.html#vorschlag-${last.id}`);
      // The linked card, the last of all, is drawn and shown at once.
      await page.waitForFunction((id) => {
        const node = document.getElementById(`vorschlag-${id}`);
        if (!node) return false;
        const box = node.getBoundingClientRect();
        return box.top < window.innerHeight && box.bottom > 0;
      }, last.id);
      await allCardsDrawn(page);
      const order = await page.locator('.proposal-card').evaluateAll((nodes) => nodes.map((n) => n.dataset.proposalId));
      assert.deepEqual(order, big.dateSections.flatMap((s) => {
        const ids = new Set(s.proposalIds);
        const kinds = ['location', 'timelapse'];
        return kinds.flatMap((kind) => big.proposals.filter((p) => ids.has(p.id) && p.kind === kind).map((p) => p.id));
      }), 'cards drawn in batches keep the order of sections and kinds');
    });
  });

  it('has no serious or critical accessibility findings on desktop and phone', async () => {
    const cleared = await fetch(`${report.server.url}_kalvo-selection`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    assert.equal(cleared.status, 200);
    for (const viewport of [DESKTOP, PHONE]) {
      await withPage({ viewport }, async ({ page }) => {
        await page.goto(report.server.url);
        await waitForSelectionLoaded(page);
        await allCardsDrawn(page);
        await page.addScriptTag({ path: AXE });
        const audit = () => page.evaluate(async () => {
          const result = await window.axe.run(document, {
            resultTypes: ['violations'],
            rules: { 'label-content-name-mismatch': { enabled: true } },
          });
          return result.violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        });
        const where = `${viewport.width} px`;
        assert.deepEqual(await audit(), [], `${where}: page as opened`);
        await page.locator('#ordering-disclosure > summary').click();
        await page.locator('#map-markers .map-marker').first().waitFor();
        assert.deepEqual(await audit(), [], `${where}: with the map open`);
        await page.locator('.proposal-card .card-open').first().click();
        await page.locator('#proposal-viewer[open]').waitFor();
        assert.deepEqual(await audit(), [], `${where}: with the large preview open`);
      });
    }
  });
});
