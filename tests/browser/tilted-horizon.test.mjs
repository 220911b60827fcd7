// A camera that was not level: its photo's horizon is tilted by a known pitch and roll, which
// the photo states in its GPano block (written by exiftool, as cameras write it). Built by the
// real program and shown by the built viewer, the horizon must stand level on screen whichever
// way one looks: measured on the canvas, not taken from any documentation of signs.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import {
  APP, SKIP, openBrowser, readJson, serve, tempDir, waitForPicture, waitForScene, writeJpeg,
} from './harness.mjs';
import { paintPanorama } from './viewer-fixtures.mjs';

const run = promisify(execFile);
const RAD = Math.PI / 180;
const DEG = 180 / Math.PI;
/** The camera's pose as GPano defines it: the centre looks 6.5° above the horizon; the horizon
 * turns 9° clockwise in the picture (roll −9). Large enough that a wrong sign or order shows. */
const PITCH = 6.5;
const ROLL = -9;
const SKY = [90, 150, 230];
const GROUND = [90, 70, 40];

/**
 * Paints what a camera with that pose sees of a world of sky above and ground below: for each
 * pixel its direction in the camera (yaw right of the centre, elevation), turned by the roll
 * about the camera's forward axis, then by the pitch about its right axis (heading, pitch, roll
 * applied in that order), gives its elevation in the world. The edge is blended over one pixel.
 */
function paintTilted(file, width, height) {
  const cp = Math.cos(PITCH * RAD), sp = Math.sin(PITCH * RAD);
  const cr = Math.cos(ROLL * RAD), sr = Math.sin(ROLL * RAD);
  const pixelDegrees = 180 / height;
  return writeJpeg(file, width, height, (y, row) => {
    const elevation = (90 - ((y + 0.5) / height) * 180) * RAD;
    for (let x = 0; x < width; x += 1) {
      const yaw = (((x + 0.5) / width) * 360 - 180) * RAD;
      // Camera axes: right, up, forward.
      const dx = Math.cos(elevation) * Math.sin(yaw);
      const dy = Math.sin(elevation);
      const dz = Math.cos(elevation) * Math.cos(yaw);
      // Roll r turns the camera's right axis down by r (the horizon then turns counter-clockwise
      // in the picture); pitch p turns its forward axis up by p.
      const ry = -dx * sr + dy * cr;
      const up = ry * cp + dz * sp;
      const t = Math.min(1, Math.max(0, 0.5 + (Math.asin(Math.max(-1, Math.min(1, up))) * DEG) / pixelDegrees));
      for (let c = 0; c < 3; c += 1) row[x * 3 + c] = Math.round(GROUND[c] + (SKY[c] - GROUND[c]) * t);
    }
  }, 92);
}

/**
 * The horizon on the viewer's canvas: per column of the middle, where the blue channel crosses
 * half-way from sky to ground (to a fraction of a pixel); then the line through them. Returns its
 * angle in degrees (positive: rising to the right) and its height relative to the centre.
 */
function measureHorizon(page, shot) {
  return page.evaluate(async ({ base64, sky, ground }) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data, width, height } = context.getImageData(0, 0, image.width, image.height);
    const middle = (sky[2] + ground[2]) / 2;
    const near = (y, x, colour) => [0, 1, 2].every((c) => Math.abs(data[(y * width + x) * 4 + c] - colour[c]) < 24);
    const points = [];
    for (let x = Math.round(width * 0.15); x <= width * 0.85; x += 8) {
      const blue = (y) => data[(y * width + x) * 4 + 2];
      for (let y = Math.round(height * 0.1); y < height * 0.9; y += 1) {
        // The edge between sky and ground, not that of a control drawn over the picture.
        if (blue(y) >= middle && blue(y + 1) < middle && near(y - 6, x, sky) && near(y + 7, x, ground)) {
          points.push([x, y + (blue(y) - middle) / (blue(y) - blue(y + 1)) + 0.5]);
          break;
        }
      }
    }
    const n = points.length;
    const mx = points.reduce((s, p) => s + p[0], 0) / n;
    const my = points.reduce((s, p) => s + p[1], 0) / n;
    const sxy = points.reduce((s, p) => s + (p[0] - mx) * (p[1] - my), 0);
    const sxx = points.reduce((s, p) => s + (p[0] - mx) ** 2, 0);
    const slope = sxy / sxx;
    const atCentre = my + slope * (width / 2 - mx);
    return {
      count: n,
      angle: -Math.atan(slope) * (180 / Math.PI),
      offset: (height / 2 - atCentre) / height,
    };
  }, { base64: shot.toString('base64'), sky: SKY, ground: GROUND });
}

describe('tilted horizon', { skip: SKIP, timeout: 600_000 }, () => {
  let work;
  let site;
  let server;

  before(async () => {
    work = tempDir('horizon');
    const shoot = path.join(work, 'Fotos');
    const file = path.join(shoot, 'SAM_0001.JPG');
    await paintTilted(file, 4096, 2048);
    await run('exiftool', ['-q', '-overwrite_original', '-n', '-Make=SAMSUNG', '-Model=SM-C200',
      '-DateTimeOriginal=2024:05:10 10:00:00', '-XMP-GPano:UsePanoramaViewer=True',
      '-XMP-GPano:ProjectionType=equirectangular', `-XMP-GPano:PosePitchDegrees=${PITCH}`,
      `-XMP-GPano:PoseRollDegrees=${ROLL}`, file]);
    // A second, level view at the same spot: the build wants a place with two viewpoints.
    const level = path.join(shoot, 'SAM_0002.JPG');
    await paintPanorama(level, { width: 1024, height: 512, mark: 40 });
    await run('exiftool', ['-q', '-overwrite_original', '-DateTimeOriginal=2024:05:10 10:00:20', level]);
    site = path.join(work, 'site');
    await run(APP, ['build', '--images', shoot, '--output', site], { timeout: 300_000 });
    await run(APP, ['verify', '--site', site], { timeout: 120_000 });
    server = await serve(site);
  });

  after(async () => {
    if (server) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('stands level on screen at four view directions, the photo itself unchanged', async () => {
    const doc = readJson(path.join(site, 'tour-data.json'));
    const scene = doc.scenes.find((s) => s.file === 'SAM_0001.JPG');
    assert.equal(scene.orientation.pitchDegrees, PITCH);
    assert.equal(scene.orientation.rollDegrees, ROLL);
    assert.equal(scene.orientation.headingDegrees, null);
    // The scene is shown from its tile set, whose files are cut from the photo as it is.
    const tiles = readJson(path.join(site, 'panorama-tiles.json'));
    assert.ok(tiles.scenes[scene.asset], `a tile set for ${scene.asset}`);
    assert.deepEqual(fs.readFileSync(path.join(site, scene.asset)), fs.readFileSync(path.join(work, 'Fotos', scene.file)));
    const browser = await openBrowser({ viewport: { width: 1200, height: 800 } });
    try {
      const { page } = browser;
      await page.goto(`${server.url}#szene=${scene.id}&blick=0,0`);
      await waitForScene(page, scene.id);
      for (const yaw of [0, 90, 180, 270]) {
        await page.evaluate((y) => { location.hash = `#szene=${window.__kalvoViewer.scene}&blick=${y},0`; }, yaw);
        await page.waitForFunction((y) => {
          const view = window.__kalvoViewer.view();
          return Math.abs(((view.yaw - y + 540) % 360) - 180) < 0.2 && Math.abs(view.pitch) < 0.2;
        }, yaw);
        await waitForPicture(page);
        // The sharp tiles of this view, not only the base image.
        await page.waitForTimeout(800);
        const shot = await page.locator('.psv-container').screenshot({ type: 'png' });
        const horizon = await measureHorizon(page, shot);
        assert.ok(horizon.count > 40, `the horizon is found across the view at ${yaw}°: ${horizon.count}`);
        assert.ok(Math.abs(horizon.angle) < 0.5, `level at ${yaw}°: ${horizon.angle.toFixed(2)}°`);
        assert.ok(Math.abs(horizon.offset) < 0.01, `through the centre at ${yaw}°: ${horizon.offset.toFixed(4)}`);
      }
      assert.deepEqual(browser.errors, [], 'no script errors');
      assert.deepEqual(browser.consoleErrors, [], 'nothing logged as an error');
    } finally {
      await browser.close();
    }
  });
});
