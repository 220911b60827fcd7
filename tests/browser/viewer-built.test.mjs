// The whole way from photos to a tour in the browser: the demo shoot, `kalvo_tour_app build`,
// `verify`, the real local server and the built viewer, used as a visitor would.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import {
  APP, SKIP, makeShoot, openBrowser, readJson, serve, tempDir, waitForScene,
} from './harness.mjs';

const run = promisify(execFile);

/** The scene that "Weiter" leads to from `start`: the next scene of the route (the document's order). */
function nextAlongRoute(doc, start) {
  const at = doc.scenes.findIndex((scene) => scene.id === start);
  return at >= 0 && at + 1 < doc.scenes.length ? doc.scenes[at + 1].id : null;
}

describe('built tour site', { skip: SKIP, timeout: 900_000 }, () => {
  let work;
  let site;
  let server;

  before(async () => {
    work = tempDir('built');
    const shoot = await makeShoot(path.join(work, 'shoot'));
    site = path.join(work, 'site');
    await run(APP, ['build', '--images', shoot, '--output', site],
      { timeout: 600_000, maxBuffer: 32 * 1024 * 1024 });
    server = await serve(site);
  });

  after(async () => {
    if (server) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('verifies, opens at the start scene and goes on along the route with "Weiter"', async () => {
    const verified = await run(APP, ['verify', '--site', site], { timeout: 120_000 });
    assert.ok(verified.stdout.length > 0, 'verify says what it checked');

    const doc = readJson(path.join(site, 'tour-data.json'));
    const next = nextAlongRoute(doc, doc.startScene);
    assert.ok(next, `the start scene ${doc.startScene} has a way on`);

    const browser = await openBrowser();
    const failed = [];
    browser.page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    try {
      await browser.page.goto(server.url);
      assert.equal((await waitForScene(browser.page)).scene, doc.startScene);
      assert.equal(await browser.page.locator('#kv-next').isDisabled(), false);
      await browser.page.locator('#kv-next').click();
      assert.equal((await waitForScene(browser.page, next)).scene, next);

      assert.deepEqual(failed, [], 'every file the viewer asks for is there');
      assert.deepEqual(browser.errors, [], 'no script errors');
      assert.deepEqual(browser.consoleErrors, [], 'nothing logged as an error');
      assert.deepEqual(browser.leaks, [], 'no request leaves 127.0.0.1');
    } finally {
      await browser.close();
    }
  });
});
