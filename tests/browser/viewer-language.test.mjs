// The tour for visitors from anywhere, in Chromium against the real local server: English beside
// German (from the browser's languages, switched in the info panel without a reload, kept for
// the next visit), the page without script, the tour embedded in a page of another origin, and
// the phone's motion sensors on an HTTPS page only.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import {
  SKIP, openBrowser, serve, serveHttps, serveStatic, tempDir, waitForScene,
} from './harness.mjs';
import { automaticSite, houseSite } from './viewer-fixtures.mjs';
import { GERMAN } from '../../webapp/src/texts.js';
import { EN, EN_VIEWER } from '../../webapp/src/texts-en.js';

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const DESKTOP = { viewport: { width: 1280, height: 860 } };
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true };

/** Every text of a dictionary: its strings, and what its functions make of sample values. */
function texts(value) {
  if (typeof value === 'string') return [value];
  if (typeof value === 'function') {
    return [[7, 8, 9, 10], [1, 'x', true, false], ['x', ['y']]].flatMap((sample) => {
      try {
        return texts(value(...sample));
      } catch {
        return [];
      }
    });
  }
  if (Array.isArray(value)) return value.flatMap(texts);
  if (value && typeof value === 'object') return Object.values(value).flatMap(texts);
  return [];
}
const wordsOf = (list) => new Set(list.flatMap((t) => String(t).match(/[A-Za-zÄÖÜäöüß]{4,}/g) || []));
/** The German words of the viewer's own texts that no English text has. */
const GERMAN_WORDS = (() => {
  const english = wordsOf(texts([EN, EN_VIEWER]));
  return new Set([...wordsOf(texts(GERMAN))].filter((w) => !english.has(w)));
})();

/** What the page shows and names: visible text and the accessible names of everything not hidden. */
function shownTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      const parent = node.parentElement;
      if (!parent || parent.closest('script, style, noscript') || !parent.checkVisibility()) continue;
      if (node.textContent.trim()) out.push(node.textContent.trim());
    }
    for (const element of document.querySelectorAll('[aria-label], [title], [alt], [aria-valuetext], [placeholder]')) {
      if (element.closest('[hidden]')) continue;
      for (const name of ['aria-label', 'title', 'alt', 'aria-valuetext', 'placeholder']) {
        const value = element.getAttribute(name);
        if (value) out.push(value);
      }
    }
    return out;
  });
}

/** Asserts that nothing the page shows is German of ours. */
async function noGerman(page, label) {
  const found = [];
  for (const text of await shownTexts(page)) {
    const german = (text.match(/[A-Za-zÄÖÜäöüß]{4,}/g) || []).filter((w) => GERMAN_WORDS.has(w));
    if (german.length) found.push(`${text} [${german.join(', ')}]`);
  }
  assert.deepEqual(found, [], `${label}: no German text shown`);
}

/** Panels slide in: waits until nothing moves but what spins for good (the loader). */
async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect?.getTiming().iterations === Infinity));
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

async function axeCheck(page, label) {
  await settled(page);
  await page.addScriptTag({ content: AXE });
  const result = await page.evaluate(() => window.axe.run(document));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`), [],
    `${label}: no serious or critical accessibility fault`);
}

async function tap(page, locator) {
  await locator.waitFor({ state: 'visible' });
  await settled(page);
  const box = await locator.boundingBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
}

const angleGap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

/** The view's direction once it has stopped moving (ten frames alike). */
function steadyYaw(page) {
  return page.evaluate(() => new Promise((done) => {
    let last = null;
    let same = 0;
    const look = () => {
      const yaw = window.__kalvoViewer.view().yaw;
      same = last !== null && Math.abs(yaw - last) < 0.01 ? same + 1 : 0;
      last = yaw;
      if (same >= 10) done(yaw);
      else requestAnimationFrame(look);
    };
    look();
  }));
}

/** Waits until the view has turned more than `degrees` away from `yaw`. */
function turnedFrom(page, yaw, degrees = 15) {
  return page.waitForFunction(([from, least]) => {
    const now = window.__kalvoViewer.view().yaw;
    return Math.abs(((now - from + 540) % 360) - 180) > least;
  }, [yaw, degrees]);
}

describe('the tour in English and German, embedded, and turned by the phone', { skip: SKIP, timeout: 900_000 }, () => {
  let work;
  const servers = {};

  before(async () => {
    work = tempDir('language');
    await houseSite(path.join(work, 'house'));
    await automaticSite(path.join(work, 'plan'), { plan: true });
    servers.house = await serve(path.join(work, 'house'));
    servers.plan = await serve(path.join(work, 'plan'));
  });

  after(async () => {
    for (const server of Object.values(servers)) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  async function withPage(options, body) {
    const browser = await openBrowser(options);
    try {
      await body(browser);
      assert.deepEqual(browser.errors, [], 'no script errors');
      assert.deepEqual(browser.consoleErrors, [], 'nothing logged as an error');
      assert.deepEqual(browser.leaks, [], 'no request leaves 127.0.0.1');
    } finally {
      await browser.close();
    }
  }

  it('knows the German words to look for', () => {
    for (const word of ['Weiter', 'Zurück', 'Perspektive', 'Aufnahmepunkt', 'Vollbild', 'Grundriss', 'besucht']) {
      assert.ok(GERMAN_WORDS.has(word), word);
    }
    assert.ok(!GERMAN_WORDS.has('Panorama'), 'a word both languages use is no sign of German');
  });

  for (const [size, options] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    const press = (page, locator) => (options.hasTouch ? tap(page, locator) : locator.click());

    it(`${size}: with the browser in English, the viewer and each view speak English`, async () => {
      await withPage({ ...options, locale: 'en-US' }, async ({ page }) => {
        await page.goto(servers.house.url);
        await waitForScene(page, 's1');
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
        assert.equal(await page.locator('#kv-progress').textContent(), 'Point 1 of 7');
        assert.match(await page.locator('#kv-scene-line, .psv-caption-content').first().textContent(), /Capture point 1/);
        await noGerman(page, `${size} panorama`);
        await axeCheck(page, `${size} panorama`);

        await press(page, page.locator('.kv-info-button'));
        await page.locator('.kv-info').waitFor({ state: 'visible' });
        await noGerman(page, `${size} info panel`);
        await axeCheck(page, `${size} info panel`);
        await press(page, page.locator('.kv-info-button'));
        await page.locator('.kv-info').waitFor({ state: 'detached' });

        await press(page, page.locator('.kv-gallery-button'));
        await page.locator('.kv-gallery-item').first().waitFor({ state: 'visible' });
        await noGerman(page, `${size} overview`);
        await press(page, page.locator('#kv-gallery-close'));

        await press(page, page.getByRole('button', { name: 'As text' }));
        await page.getByRole('dialog', { name: 'The tour as text' }).waitFor();
        assert.match(await page.locator('.kv-text-item[data-scene="s1"]').textContent(), /Floor: Erdgeschoss · Taken: 4 March 2024, 09:01/);
        assert.ok((await page.locator('.kv-text-item[data-scene="s1"] .kv-text-links a').allTextContents())
          .includes('Next: Capture point 2, perspective 1 · about 6 m, straight on'));
        await noGerman(page, `${size} text view`);
        await axeCheck(page, `${size} text view`);
        await page.keyboard.press('Escape');
        await page.locator('#kv-textview').waitFor({ state: 'detached' });

        await press(page, page.getByRole('button', { name: 'Sketch' }));
        await page.locator('#kv-sketch .kv-sketch-point').first().waitFor();
        await noGerman(page, `${size} sketch`);
        await axeCheck(page, `${size} sketch`);
        await press(page, page.locator('.kv-sketch-close'));

        await page.evaluate(() => { location.hash = '#szene=s3c'; });
        await waitForScene(page, 's3c');
        await press(page, page.getByRole('button', { name: 'Before/after' }));
        await page.waitForFunction(() => document.getElementById('kv-compare')?.dataset.ready === 'true');
        assert.equal(await page.locator('#kv-compare-date-before').textContent(), 'Before: 4 March 2024, 09:03');
        await noGerman(page, `${size} comparison`);
        await axeCheck(page, `${size} comparison`);
        await page.keyboard.press('Escape');
      });
    });

    it(`${size}: the switch in the info panel changes the language at once, keeps the view, and is kept`, async () => {
      await withPage({ ...options, locale: 'en-US' }, async ({ page }) => {
        await page.goto(`${servers.plan.url}#szene=b2&blick=200,-10&zoom=70`);
        await waitForScene(page, 'b2');
        await noGerman(page, `${size} tour with a plan`);
        assert.match(await page.locator('.psv-caption-content').textContent(), /21 January 2024, 10:02/);
        await page.evaluate(() => { window.sameDocument = true; });
        await press(page, page.locator('.kv-info-button'));
        await press(page, page.getByRole('button', { name: 'Deutsch' }));
        await page.waitForFunction(() => document.documentElement.lang === 'de');
        assert.equal(await page.evaluate(() => window.sameDocument), true, 'no reload');
        assert.equal(await page.getByRole('button', { name: 'Deutsch' }).getAttribute('aria-pressed'), 'true');
        const view = await page.evaluate(() => window.__kalvoViewer.view());
        assert.equal(view.scene, 'b2');
        assert.ok(angleGap(view.yaw, 200) < 0.5 && Math.abs(view.zoom - 70) < 0.5, JSON.stringify(view));
        assert.match(await page.locator('.psv-caption-content').textContent(), /Aufnahmepunkt 2.*Perspektive 2 von 3.*21\. Januar 2024, 10:02 Uhr/);
        assert.equal(await page.locator('#kv-progress').textContent(), 'Punkt 2 von 3');
        assert.equal(await page.locator('#kv-next').getAttribute('aria-label'), 'Weiter: Aufnahmepunkt 2, Perspektive 3');
        assert.equal(await page.locator('.psv-fullscreen-button').getAttribute('title'), 'Vollbild');
        assert.ok(await page.locator('.kv-arrow[aria-label^="Zurück: Aufnahmepunkt 1"]').count() + await page
          .locator('.kv-arrow[aria-label^="Weiter: Aufnahmepunkt 3"]').count() > 0, 'the arrows speak German');

        await page.reload();
        await waitForScene(page, 'b2');
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'de', 'the choice is kept');
        assert.equal(await page.locator('#kv-progress').textContent(), 'Punkt 2 von 3');
        await press(page, page.locator('.kv-info-button'));
        await press(page, page.getByRole('button', { name: 'English' }));
        await page.waitForFunction(() => document.documentElement.lang === 'en');
        await noGerman(page, `${size} switched back to English`);
      });
    });
  }

  it('speaks German to a browser in German, and says in both languages what the page needs without script', async () => {
    await withPage({ ...DESKTOP, locale: 'de-DE' }, async ({ page }) => {
      await page.goto(servers.plan.url);
      await waitForScene(page, 'a1');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
      assert.equal(await page.locator('#kv-next').getAttribute('aria-label'), 'Weiter: Aufnahmepunkt 2, Perspektive 1');
      assert.equal(await page.locator('#kv-text-button').textContent(), 'Als Text');
    });
    await withPage({ ...DESKTOP, locale: 'en-US', javaScriptEnabled: false }, async ({ page }) => {
      await page.goto(servers.plan.url);
      const text = await page.locator('body').innerText();
      assert.match(text, /braucht sie JavaScript/);
      assert.match(text, /It needs JavaScript/);
      assert.equal(await page.locator('#kv-start').isVisible(), false, 'no endless loading sign');
    });
  });

  for (const [size, options] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    it(`${size}: embedded in a page of another origin with the offered snippet, the tour is walked by ${options.hasTouch ? 'touch' : 'click'}`, async () => {
      await withPage(options, async ({ page }) => {
        // The snippet as the info panel offers it.
        await page.goto(servers.plan.url);
        await waitForScene(page, 'a1');
        await page.locator('.kv-info-button').click();
        const snippet = await page.locator('#kv-embed-code').inputValue();
        assert.match(snippet, /^<iframe src="http:\/\/127\.0\.0\.1:\d+\/" /);
        assert.match(snippet, /allow="fullscreen; gyroscope; accelerometer; xr-spatial-tracking"/);
        const deepLink = snippet.replace(/src="([^"]*)"/, 'src="$1#szene=b3"');
        const host = path.join(work, `host-${size}`);
        fs.mkdirSync(host, { recursive: true });
        fs.writeFileSync(path.join(host, 'index.html'), '<!doctype html><html lang="de"><head><meta charset="utf-8">'
          + '<meta name="viewport" content="width=device-width, initial-scale=1"><title>Fotostudio</title></head>'
          + `<body><main><h1>Unser Rundgang</h1>${snippet}</main></body></html>`);
        fs.writeFileSync(path.join(host, 'tief.html'), '<!doctype html><html lang="de"><head><meta charset="utf-8">'
          + `<title>Tief</title></head><body><main>${deepLink}</main></body></html>`);
        const other = await serveStatic(host);
        try {
          assert.notEqual(new URL(other.url).origin, new URL(servers.plan.url).origin);
          await page.goto(other.url);
          const frame = page.frameLocator('iframe');
          const inFrame = page.frames().find((f) => f !== page.mainFrame());
          await frame.locator('#kv-next').waitFor({ state: 'visible' });
          await inFrame.waitForFunction(() => window.__kalvoViewer?.state === 'ready');
          assert.equal(await frame.locator('.psv-fullscreen-button').isVisible(), true, 'full screen is offered');
          for (const next of ['b1', 'b2', 'b3']) {
            if (options.hasTouch) await tap(page, frame.locator('#kv-next'));
            else await frame.locator('#kv-next').click();
            await inFrame.waitForFunction((id) => window.__kalvoViewer.scene === id, next);
          }
          // A deep link in the frame's own address opens that scene.
          await page.goto(`${other.url}tief.html`);
          const deep = page.frames().find((f) => f !== page.mainFrame());
          await deep.waitForFunction(() => window.__kalvoViewer?.state === 'ready' && window.__kalvoViewer.scene === 'b3');
        } finally {
          await other.stop();
        }
      });
    });
  }

  it('phone: over HTTPS the motion control is offered and the device\'s turn turns the view; over HTTP it is not', async () => {
    const secure = await serveHttps(path.join(work, 'plan'));
    try {
      await withPage(PHONE, async ({ page }) => {
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('DeviceOrientation.setDeviceOrientationOverride', { alpha: 0, beta: 90, gamma: 0 });
        await page.goto(`${secure.url}#szene=a1`);
        await waitForScene(page, 'a1');
        await tap(page, page.locator('.kv-motion-button[title="Bewegungssensor einschalten"]'));
        await page.locator('.kv-motion-button[aria-pressed="true"]').waitFor();
        const before = await steadyYaw(page);
        await cdp.send('DeviceOrientation.setDeviceOrientationOverride', { alpha: 60, beta: 90, gamma: 0 });
        await turnedFrom(page, before);
        // A finger still turns the view while the sensors are on.
        const turned = await steadyYaw(page);
        const cdpTouch = (type, x) => cdp.send('Input.dispatchTouchEvent', {
          type, touchPoints: type === 'touchEnd' ? [] : [{ x, y: 420, id: 1, radiusX: 4, radiusY: 4, force: 1 }],
        });
        await cdpTouch('touchStart', 300);
        for (let x = 280; x >= 120; x -= 20) await cdpTouch('touchMove', x);
        await cdpTouch('touchEnd', 120);
        await turnedFrom(page, turned, 5);
        // … and once it is lifted the device turns the view again from there.
        await page.locator('.kv-motion-button[aria-pressed="true"]').waitFor();
        const dragged = await steadyYaw(page);
        await cdp.send('DeviceOrientation.setDeviceOrientationOverride', { alpha: 150, beta: 90, gamma: 0 });
        await turnedFrom(page, dragged);
        await tap(page, page.locator('.kv-motion-button[title="Bewegungssensor ausschalten"]'));
        await page.locator('.kv-motion-button[aria-pressed="false"]').waitFor();
      });
      // Where the browser asks first and the visitor says no, the tour says so, in their language.
      await withPage({ ...PHONE, locale: 'en-GB' }, async ({ page }) => {
        await page.addInitScript(() => {
          window.DeviceOrientationEvent.requestPermission = () => Promise.resolve('denied');
        });
        await page.goto(`${secure.url}#szene=a1`);
        await waitForScene(page, 'a1');
        await tap(page, page.locator('.kv-motion-button[title="Turn on the motion sensor"]'));
        await page.getByText('Access to the motion sensors was not allowed.').waitFor();
      });
    } finally {
      await secure.stop();
    }
    await withPage(PHONE, async ({ page }) => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('DeviceOrientation.setDeviceOrientationOverride', { alpha: 0, beta: 90, gamma: 0 });
      await page.goto(`${servers.plan.url}#szene=a1`);
      await waitForScene(page, 'a1');
      await page.waitForTimeout(1000);
      assert.equal(await page.locator('.kv-motion-button').count(), 0, 'no motion control over HTTP');
      assert.equal(await page.locator('.psv-gyroscope-button').count(), 0);
    });
  });
});
