// Tiled panoramas in the viewer: a site built by the real program from panoramas of 11904×5952
// and 5376×2688 opens with the base images, steps to the other scene, loads finer tiles when
// zoomed in, keeps a phone below 4096-pixel textures and works from a sub-path of a plain
// static web server.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import {
  APP, SKIP, makeViewerSite, openBrowser, readJson, screenColour, serve, serveStatic, tempDir,
  waitForScene,
} from './harness.mjs';
import { paintPanorama } from './viewer-fixtures.mjs';
import { emulateHeadset } from './vr-fixtures.mjs';

const run = promisify(execFile);

/** Records the widest texture the page uploads; with `limit`, the GPU claims that limit. */
function textureProbe(limit) {
  return `(() => {
    window.__widestTexture = 0;
    const note = (w) => { if (Number.isFinite(w)) window.__widestTexture = Math.max(window.__widestTexture, w); };
    for (const GL of [WebGLRenderingContext, WebGL2RenderingContext]) {
      const proto = GL.prototype;
      const getParameter = proto.getParameter;
      proto.getParameter = function (name) {
        if (${limit} > 0 && name === this.MAX_TEXTURE_SIZE) return ${limit};
        return getParameter.call(this, name);
      };
      // Width argument of the numeric forms; the image forms pass an object with a width.
      for (const [method, at] of [['texImage2D', 3], ['texSubImage2D', 4], ['texStorage2D', 3]]) {
        const original = proto[method];
        if (!original) continue;
        proto[method] = function (...args) {
          const source = args.find((a) => a && typeof a === 'object' && 'width' in a);
          if (source) note(source.width);
          else if (args.length > 6 || method === 'texStorage2D') note(args[at]);
          return original.apply(this, args);
        };
      }
    }
  })();`;
}

const tileLevelsAsked = (requests, scene) => new Set(requests
  .map((url) => new RegExp(`/panoramas/${scene}\\.jpg\\.tiles/(\\d+)/\\d+_\\d+\\.jpg(\\?|$)`).exec(url))
  .filter(Boolean)
  .map((m) => Number(m[1])));

async function zoomIn(page) {
  const box = await page.locator('.psv-canvas-container, canvas').first().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 12; i += 1) {
    await page.mouse.wheel(0, -400);
    await page.waitForTimeout(60);
  }
}

describe('tiled panoramas', { skip: SKIP, timeout: 600_000 }, () => {
  let work;
  let site;
  let server;
  let doc;
  let manifest;

  before(async () => {
    work = tempDir('tiles');
    const shoot = path.join(work, 'shoot');
    await paintPanorama(path.join(shoot, 'R0010001.JPG'), { width: 11904, height: 5952, mark: 0, quality: 85 });
    await paintPanorama(path.join(shoot, 'R0010002.JPG'), { width: 5376, height: 2688, rgb: [140, 90, 60], quality: 85 });
    fs.utimesSync(path.join(shoot, 'R0010001.JPG'), new Date('2024-01-21T10:00:00'), new Date('2024-01-21T10:00:00'));
    fs.utimesSync(path.join(shoot, 'R0010002.JPG'), new Date('2024-01-21T10:01:00'), new Date('2024-01-21T10:01:00'));
    site = path.join(work, 'site');
    const built = await run(APP, ['build', '--images', shoot, '--output', site], { timeout: 300_000 });
    assert.match(built.stdout, /Kacheln erzeugt 1\/2: r0010001\.jpg/);
    await run(APP, ['verify', '--site', site], { timeout: 120_000 });
    doc = readJson(path.join(site, 'tour-data.json'));
    manifest = readJson(path.join(site, 'panorama-tiles.json'));
    server = await serve(site);
  });

  after(async () => {
    if (server) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('opens with the base image, steps to the other scene and loads finer tiles on zoom', async () => {
    assert.deepEqual(doc.scenes.map((s) => s.id).sort(), ['r0010001', 'r0010002']);
    const big = manifest.scenes['panoramas/r0010001.jpg'];
    assert.deepEqual(big.levels.map((l) => l.width), [2976, 5952, 11904]);
    const browser = await openBrowser();
    const failed = [];
    const tileAnswers = [];
    browser.page.on('response', (r) => {
      if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
      if (/\.tiles\/\d+\/\d+_\d+\.jpg/.test(r.url())) tileAnswers.push({ url: r.url(), cacheControl: r.headers()['cache-control'] });
    });
    try {
      await browser.page.goto(`${server.url}#r0010001`);
      assert.equal((await waitForScene(browser.page, 'r0010001')).scene, 'r0010001');
      const requests = () => browser.requests.map((u) => new URL(u).pathname);
      assert.ok(requests().includes('/panoramas/r0010001.jpg.tiles/base.jpg'), 'the base image came first');
      assert.ok(!requests().includes('/panoramas/r0010001.jpg'), 'the 72-megapixel file is never fetched');

      await zoomIn(browser.page);
      await waitForRequest(browser, /\/r0010001\.jpg\.tiles\/2\/\d+_\d+\.jpg\?/);
      assert.ok(tileLevelsAsked(browser.requests, 'r0010001').has(2), 'the full-resolution level was loaded');

      await browser.page.locator('.kv-perspective[data-scene="r0010002"]').click();
      assert.equal((await waitForScene(browser.page, 'r0010002')).scene, 'r0010002');
      assert.ok(requests().includes('/panoramas/r0010002.jpg.tiles/base.jpg'));
      assert.ok(!requests().includes('/panoramas/r0010002.jpg'), 'the neighbour came as its base image');

      // Every file of a tile set (tiles, base, thumbnail, also those fetched ahead) is asked for
      // with its set's version, so the server lets the browser keep it for good.
      const digestOf = (url) => Object.values(manifest.scenes)
        .find((entry) => new URL(url).pathname.startsWith(`/${entry.folder}/`))?.digest;
      const setFiles = browser.requests.filter((u) => new URL(u).pathname.includes('.tiles/'));
      assert.ok(setFiles.length > 0);
      for (const url of setFiles) {
        assert.match(digestOf(url) || '', /^[0-9a-f]{64}$/, `a digest in the manifest for ${url}`);
        assert.equal(new URL(url).search, `?v=${digestOf(url)}`, `${url} names its set's version`);
      }
      assert.ok(tileAnswers.length > 0, 'tile answers were seen');
      for (const answer of tileAnswers.filter((a) => a.cacheControl !== undefined)) {
        assert.match(answer.cacheControl, /immutable/, `${answer.url} is kept for good`);
      }
      assert.ok(tileAnswers.some((a) => /immutable/.test(a.cacheControl || '')), 'a tile came with immutable caching');

      assert.deepEqual(failed, [], 'every file the viewer asks for is there');
      assert.deepEqual(browser.errors, [], 'no script errors');
      assert.deepEqual(browser.consoleErrors, [], 'nothing logged as an error');
    } finally {
      await browser.close();
    }
  });

  it('keeps a phone with a 4096-pixel texture limit below it, even zoomed in', async () => {
    const browser = await openBrowser({ viewport: { width: 390, height: 844 }, hasTouch: true });
    try {
      await browser.context.addInitScript(textureProbe(4096));
      await browser.page.goto(`${server.url}#r0010001`);
      await waitForScene(browser.page, 'r0010001');
      await zoomIn(browser.page);
      await waitForRequest(browser, /\/r0010001\.jpg\.tiles\/0\/\d+_\d+\.jpg\?/);
      await browser.page.waitForTimeout(1500);
      const widest = await browser.page.evaluate(() => window.__widestTexture);
      assert.ok(widest > 0, 'textures were seen');
      assert.ok(widest <= 4096, `widest texture ${widest} px`);
      assert.deepEqual([...tileLevelsAsked(browser.requests, 'r0010001')], [0], 'only the level of 2976 px');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  it('keeps a phone whose graphics chip claims 16384 pixels below 4096, also for a panorama without tiles', async () => {
    const plain = path.join(work, 'plain');
    makeViewerSite(plain, { version: 1, title: 'Ohne Kacheln', startScene: 'a', floorplan: null, floors: [], stations: [],
      scenes: [{ id: 'a', file: 'A.JPG', title: 'Aufnahmepunkt 1', station: 'punkt-001', asset: 'panoramas/A.JPG' }] });
    await paintPanorama(path.join(plain, 'panoramas/A.JPG'), { width: 8192, height: 4096, quality: 80 });
    const local = await serve(plain);
    const browser = await openBrowser({ viewport: { width: 390, height: 844 }, hasTouch: true });
    try {
      await browser.context.addInitScript(textureProbe(16384));
      await browser.page.goto(local.url);
      await waitForScene(browser.page, 'a');
      await browser.page.waitForTimeout(500);
      const widest = await browser.page.evaluate(() => window.__widestTexture);
      assert.ok(widest > 0 && widest <= 4096, `widest texture ${widest} px`);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await local.stop();
    }
  });

  it('in a headset shows the widest tile level within 4096 px, drawn whole', async () => {
    const key = doc.scenes.find((s) => s.id === 'r0010001').asset;
    const { levels } = manifest.scenes[key];
    const index = levels.reduce((best, level, i) => (level.width <= 4096 ? i : best), -1);
    assert.ok(index >= 0 && levels.some((level) => level.width > 4096), `levels ${JSON.stringify(levels)}`);
    const browser = await openBrowser();
    try {
      await emulateHeadset(browser.context);
      // Looking at the photo's centre, where it has its red mark.
      await browser.page.goto(`${server.url}#szene=r0010001&blick=0,0`);
      await waitForScene(browser.page, 'r0010001');
      // The screen's own tiles (of the level its view needs) come first and are left aside.
      await browser.page.waitForLoadState('networkidle');
      const before = browser.requests.length;
      await browser.page.locator('#kv-vr-button').click();
      await browser.page.waitForFunction(() => window.__kalvoViewer.vr?.scene === 'r0010001', null, { timeout: 60_000 });
      const requests = browser.requests.slice(before);
      const { cols, rows } = levels[index];
      const asked = new Set(requests.map((url) => new RegExp(`\\.tiles/${index}/(\\d+_\\d+)\\.jpg`).exec(url)?.[1])
        .filter(Boolean));
      assert.equal(asked.size, cols * rows, `every tile of level ${index} (${levels[index].width} px)`);
      const wider = levels.map((level, i) => i).filter((i) => levels[i].width > 4096);
      assert.deepEqual([...tileLevelsAsked(requests, 'r0010001')].filter((i) => wider.includes(i)), [],
        'no level wider than 4096 px');
      const ahead = await screenColour(browser.page, 0.5, 0.42);
      assert.ok(ahead[0] > 180 && ahead[1] < 90 && ahead[2] < 90, `the red mark ahead: ${ahead}`);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  it('works from a sub-path of a plain static web server', async () => {
    const www = path.join(work, 'www');
    fs.cpSync(site, path.join(www, 'rundgaenge', 'haus'), { recursive: true });
    const plain = await serveStatic(www);
    const browser = await openBrowser();
    const failed = [];
    browser.page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    try {
      await browser.page.goto(`${plain.url}rundgaenge/haus/#r0010001`);
      await waitForScene(browser.page, 'r0010001');
      await browser.page.locator('.kv-perspective[data-scene="r0010002"]').click();
      await waitForScene(browser.page, 'r0010002');
      const outside = browser.requests.filter((u) => !new URL(u).pathname.startsWith('/rundgaenge/haus/'));
      assert.deepEqual(outside, [], 'no address outside the sub-path');
      assert.ok(browser.requests.some((u) => new URL(u).pathname === '/rundgaenge/haus/panoramas/r0010002.jpg.tiles/base.jpg'
        && new URL(u).search.startsWith('?v=')), 'the base image, with its version, from the sub-path');
      assert.deepEqual(failed, []);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
      await plain.stop();
    }
  });
});

async function waitForRequest(browser, pattern, timeout = 30_000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (browser.requests.some((u) => pattern.test(u))) return;
    await new Promise((done) => setTimeout(done, 100));
  }
  assert.fail(`no request matched ${pattern}`);
}
