// `analyze --open` as a user runs it: the analysis starts a detached `serve` of the report,
// which hands the address to the desktop's opener; a choice made on that page lands in
// route-selection.json.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, describe, it } from 'node:test';
import { APP, SKIP, makeShoot, nextSave, openBrowser, readJson, tempDir, waitForSelectionLoaded } from './harness.mjs';

const run = promisify(execFile);

/** Process ids whose command line is exactly `args` (the detached server of this test). */
function processesRunning(args) {
  const wanted = args.join('\0');
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').replace(/\0$/, '');
      if (cmdline.endsWith(wanted)) found.push(Number(entry));
    } catch { /* the process ended meanwhile */ }
  }
  return found;
}

async function waitFor(check, what, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('analyze --open', { skip: SKIP, timeout: 600_000 }, () => {
  const work = SKIP ? '' : tempDir('open');
  let serverArgs = [];

  after(() => {
    // The started server is detached by design; end it by its id.
    for (const pid of processesRunning(serverArgs)) process.kill(pid, 'SIGINT');
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('serves the report through a detached server and stores the choice made on the page', async () => {
    const shoot = await makeShoot(path.join(work, 'shoot'));
    // A stand-in for the desktop's opener that writes down the address it was given.
    const bin = path.join(work, 'bin');
    const opened = path.join(work, 'opened.txt');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    const output = path.join(work, 'out');
    const report = path.join(output, 'rundgang-vorschlaege');
    serverArgs = ['serve', '--site', report, '--port', '0', '--open'];

    await run(APP, ['analyze', '--images', shoot, '--output', output, '--open'], {
      env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
      timeout: 300_000,
      maxBuffer: 32 * 1024 * 1024,
    });
    const address = await waitFor(
      () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(), 'the opener to be called');
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.equal(processesRunning(serverArgs).length, 1, 'one detached server serves the report');

    const data = readJson(path.join(report, 'route-proposals.json'));
    const proposal = data.proposals[0];
    const tileOrigin = new URL(data.mapTiles.urlTemplate.replace(/\{[a-z]\}/g, '0')).origin;
    const browser = await openBrowser({ tileOrigin });
    try {
      const { page } = browser;
      await page.goto(address);
      await waitForSelectionLoaded(page);
      const save = await nextSave(page, () =>
        page.locator(`[data-proposal-id="${proposal.id}"] .card-toggle`).click());
      assert.equal(save.status, 200);
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.leaks, []);
    } finally {
      await browser.close();
    }
    assert.deepEqual(readJson(path.join(report, 'route-selection.json')).disabledProposals, [proposal.id]);
  });
});
