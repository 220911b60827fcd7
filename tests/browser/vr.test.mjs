// The tour in a headset, in Chromium with an emulated one (a Quest 3 with controllers): the
// control is there only with a headset, entering shows the current scene as the screen did,
// pointing and selecting follows an arrow, the controller's buttons walk the route, leaving
// returns the screen to the scene and direction. Without a headset none of its code loads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { SKIP, openBrowser, screenColour, serve, tempDir, waitForScene } from './harness.mjs';
import { COLOURS, HEADING, MARK, emulateHeadset, rowSite } from './vr-fixtures.mjs';

/** The quaternion that turns a controller's forward (-z) towards `to` from `from`. */
function aim(from, to) {
  const d = to.map((v, i) => v - from[i]);
  const length = Math.hypot(...d);
  const [x, y, z] = d.map((v) => v / length);
  // The turn from (0, 0, -1) to d: axis (0, 0, -1) × d, half the angle.
  const q = [y, -x, 0, 1 - z];
  const norm = Math.hypot(...q);
  return q.map((v) => v / norm);
}

/** Presses and lets go a controller button (by the emulation's id) over a few frames. */
async function press(page, hand, button) {
  await page.evaluate(async ({ hand: h, button: b }) => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const controller = window.__xrDevice.controllers[h];
    controller.updateButtonValue(b, 1);
    await frame();
    await frame();
    controller.updateButtonValue(b, 0);
    await frame();
  }, { hand, button });
}

const vrState = (page) => page.evaluate(() => {
  const vr = window.__kalvoViewer.vr;
  return vr ? { state: vr.state, scene: vr.scene, frames: vr.frames() } : null;
});

/** Turns the headset `degrees` to the left of where it looked at first (level). */
function turnHead(page, degrees) {
  return page.evaluate(async (half) => {
    window.__xrDevice.quaternion.set(0, Math.sin(half), 0, Math.cos(half));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  }, (degrees * Math.PI) / 360);
}

const near = (colour, rgb) => colour.every((c, i) => Math.abs(c - rgb[i]) < 30);

/** The colour straight ahead: the middle of the page, where the emulation shows the headset's
 * view, a little above where the controllers' rays end. */
const colourAhead = (page) => screenColour(page, 0.5, 0.42);

/** Turns the headset (standing at its start) to look at `point`. */
function gazeAt(page, point) {
  return page.evaluate((q) => window.__xrDevice.quaternion.set(...q), aim([0, 1.6, 0], point));
}

describe('tour in a headset', { skip: SKIP, timeout: 300_000 }, () => {
  let work;
  let server;

  before(async () => {
    work = tempDir('vr');
    await rowSite(work, { count: 4 });
    server = await serve(work);
  });

  after(async () => {
    if (server) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('without controllers follows the gaze: a timelapse plays on its button, an arrow steps (in English)', async () => {
    const dir = path.join(work, 'zeitraffer');
    await rowSite(dir, { count: 2, timelapse: 10 });
    const site = await serve(dir);
    const browser = await openBrowser({ locale: 'en-US' });
    try {
      const { page, context } = browser;
      await emulateHeadset(context);
      await page.goto(site.url);
      await waitForScene(page, 't01');
      const enter = page.locator('#kv-vr-button');
      await enter.waitFor();
      assert.equal((await enter.textContent()).trim(), 'View in VR');
      await enter.click();
      await page.waitForFunction(() => window.__kalvoViewer.vr?.scene === 't01', null, { timeout: 30_000 });
      await page.evaluate(() => {
        window.__xrDevice.controllers.left.connected = false;
        window.__xrDevice.controllers.right.connected = false;
      });
      const button = await page.evaluate(() => window.__kalvoViewer.vr.timelapseButton());
      assert.ok(button, 'a timelapse spot has its button');
      await gazeAt(page, button);
      // The gaze rests on it a moment, then every frame follows.
      await page.waitForFunction(() => window.__kalvoViewer.vr.scene === 't03', null, { timeout: 20_000 });
      await turnHead(page, 0);
      await page.waitForFunction(() => window.__kalvoViewer.vr.scene === 't10', null, { timeout: 30_000 });
      const [arrow] = await page.evaluate(() => window.__kalvoViewer.vr.arrows().filter((a) => a.target === 'a'));
      assert.ok(arrow, 'the arrow on to the next capture point');
      await gazeAt(page, arrow.position);
      await page.waitForFunction(() => window.__kalvoViewer.vr.scene === 'a', null, { timeout: 20_000 });
      await page.evaluate(() => window.__xrDevice.activeSession.end());
      await waitForScene(page, 'a');
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.consoleErrors, []);
    } finally {
      await browser.close();
      await site.stop();
    }
  });

  it('offers nothing of it without a headset, and loads none of its code', async () => {
    const browser = await openBrowser();
    try {
      const { page } = browser;
      await page.goto(server.url);
      await waitForScene(page, 'a');
      // The browser's answer whether it has a headset comes after the first scene at the latest.
      await page.evaluate(() => navigator.xr?.isSessionSupported('immersive-vr').catch(() => false));
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#kv-vr-button').count(), 0, 'no headset control');
      assert.deepEqual(browser.requests.filter((url) => /\/vr[-.][^/]*\.js/.test(url)), [], 'no headset code fetched');
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.consoleErrors, []);
    } finally {
      await browser.close();
    }
  });

  it('shows the scene as on screen, follows a pointed arrow, walks on the buttons and returns', async () => {
    const browser = await openBrowser();
    try {
      const { page, context } = browser;
      await emulateHeadset(context);
      // On screen: looking at the red mark of scene a (the camera looks east, the mark 40° right).
      await page.goto(`${server.url}#szene=a&blick=${HEADING + MARK},0&zoom=50`);
      await waitForScene(page, 'a');
      const enter = page.locator('#kv-vr-button');
      await enter.waitFor({ state: 'visible' });
      assert.equal((await enter.textContent()).trim(), 'In VR ansehen');
      assert.deepEqual(browser.requests.filter((url) => /\/vr[-.][^/]*\.js/.test(url)), [], 'code loads on entering');
      await enter.click();
      await page.waitForFunction(() => window.__kalvoViewer.vr?.scene === 'a' && window.__kalvoViewer.vr.frames() > 30,
        null, { timeout: 30_000 });
      // The mark lies straight ahead, as it did on screen.
      const ahead = await colourAhead(page);
      assert.ok(ahead[0] > 180 && ahead[1] < 90 && ahead[2] < 90, `the mark ahead: ${ahead}`);
      // 20° to the left the photo shows its own colour, between its stripes.
      await turnHead(page, 20);
      const beside = await colourAhead(page);
      assert.ok(near(beside, COLOURS[0]), `scene a beside the mark: ${beside}`);
      await turnHead(page, 0);
      const before = (await vrState(page)).frames;
      // Frames go on (a slow machine draws fewer of them, never none).
      await page.waitForFunction((n) => window.__kalvoViewer.vr.frames() > n + 2, before);

      // Point the right controller at the arrow to b and select.
      const arrows = await page.evaluate(() => window.__kalvoViewer.vr.arrows());
      assert.deepEqual(arrows.map((a) => a.target), ['b'], `arrows of a: ${JSON.stringify(arrows)}`);
      assert.match(arrows[0].label, /Aufnahmepunkt 2/);
      const hand = [0.25, 1.3, -0.1];
      await page.evaluate(({ position, quaternion }) => {
        const controller = window.__xrDevice.controllers.right;
        controller.position.set(...position);
        controller.quaternion.set(...quaternion);
      }, { position: hand, quaternion: aim(hand, arrows[0].position) });
      await press(page, 'right', 'trigger');
      await page.waitForFunction(() => window.__kalvoViewer.vr.scene === 'b', null, { timeout: 20_000 });
      assert.equal(await page.evaluate(() => window.__kalvoViewer.scene), 'a', 'the screen waits meanwhile');
      await turnHead(page, 20);
      const colour = await colourAhead(page);
      assert.ok(near(colour, COLOURS[1]), `scene b shown: ${colour}`);

      // A (right) and X (left): Weiter; B and Y: Zurück.
      await press(page, 'right', 'a-button');
      await page.waitForFunction(() => window.__kalvoViewer.vr.scene === 'c', null, { timeout: 20_000 });
      await press(page, 'left', 'x-button');
      await page.waitForFunction(() => window.__kalvoViewer.vr.scene === 'd', null, { timeout: 20_000 });
      await press(page, 'right', 'b-button');
      await page.waitForFunction(() => window.__kalvoViewer.vr.scene === 'c', null, { timeout: 20_000 });
      assert.match(page.url(), /szene=c/, 'the address follows');

      // Leaving: the screen shows c, looking where the headset looked.
      const view = await page.evaluate(() => window.__kalvoViewer.vr.view());
      await page.evaluate(() => window.__xrDevice.activeSession.end());
      await page.waitForFunction(() => window.__kalvoViewer.vr.state === 'off');
      const screen = await waitForScene(page, 'c');
      const gap = Math.abs(((screen.yaw - view.yaw + 540) % 360) - 180);
      assert.ok(gap < 1, `screen yaw ${screen.yaw} against the headset's ${view.yaw}`);
      await page.waitForFunction(() => /szene=c/.test(location.hash));
      assert.ok(await page.locator('#kv-vr-button').isVisible(), 'the control stays for entering again');
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.consoleErrors, []);
    } finally {
      await browser.close();
    }
  });
});
