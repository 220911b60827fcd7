// The camera heading a site's tour data states (its "orientation", from true north) against the
// raw magnetic GPS direction and the photo's own GPano heading: the stated one turns the
// panorama and places the arrows; a scene that states none gets no arrow at a bearing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { SKIP, makeViewerSite, openBrowser, serve, tempDir, waitForPicture, waitForScene } from './harness.mjs';
import { ORIGIN, chain, offset, paintPanorama } from './viewer-fixtures.mjs';

const angleGap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

/** Puts an XMP packet with a GPano pose heading right after the JPEG's start marker. */
function withGpanoHeading(file, heading) {
  const jpeg = fs.readFileSync(file);
  const xmp = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
    + '<rdf:Description rdf:about="" xmlns:GPano="http://ns.google.com/photos/1.0/panorama/" '
    + `GPano:ProjectionType="equirectangular" GPano:PoseHeadingDegrees="${heading}"/></rdf:RDF></x:xmpmeta>`;
  const body = Buffer.concat([Buffer.from('http://ns.adobe.com/xap/1.0/\0', 'latin1'), Buffer.from(xmp, 'utf8')]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  fs.writeFileSync(file, Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]));
}

/** Colour at the middle of the viewer once the panorama is fully in. */
async function centreColour(page) {
  await waitForPicture(page);
  const shot = await page.screenshot({ type: 'png' });
  return page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return [...context.getImageData(Math.floor(image.width / 2), Math.floor(image.height / 2), 1, 1).data].slice(0, 3);
  }, shot.toString('base64'));
}

describe('camera heading from the tour data', { skip: SKIP, timeout: 300_000 }, () => {
  let work;
  let server;

  before(async () => {
    // P's compass read 36° magnetic (GPS direction and GPano alike); the build turned it to 40°
    // true. Q lies 12 m away at a bearing of 130°, 90° right of P's centre, where the red band
    // is. Q states no heading.
    work = tempDir('heading');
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
    const dir = path.join(work, 'site');
    makeViewerSite(dir, { version: 1, title: 'Kompass', startScene: 'p', floorplan: null, floors: [], stations: [], scenes });
    await paintPanorama(path.join(dir, 'panoramas/P.JPG'), { width: 2048, height: 1024, mark: 90, markWidth: 2 });
    await paintPanorama(path.join(dir, 'panoramas/Q.JPG'), { width: 2048, height: 1024, rgb: [70, 130, 80] });
    withGpanoHeading(path.join(dir, 'panoramas/P.JPG'), 36);
    server = await serve(dir);
  });

  after(async () => {
    if (server) await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('turns the panorama by the stated true heading and places arrows only where one is known', async () => {
    const browser = await openBrowser();
    try {
      const { page } = browser;
      await page.goto(`${server.url}#szene=p&blick=130,0&zoom=60`);
      await waitForScene(page, 'p');
      const [forward] = await page.evaluate(() => window.__kalvoViewer.links());
      assert.equal(forward.placement, 'bearing');
      assert.ok(angleGap(forward.yaw, 130) < 1, `link at ${forward.yaw}°, expected 130°`);
      // With 36° applied the band would lie 4° beside the view's centre.
      const [r, g, b] = await centreColour(page);
      assert.ok(r > 180 && g < 90 && b < 90, `the view towards the link shows the red band: ${[r, g, b]}`);

      await page.locator('#kv-next').click();
      await waitForScene(page, 'q');
      const [back] = await page.evaluate(() => window.__kalvoViewer.links());
      assert.notEqual(back.placement, 'bearing', 'no heading, no arrow at a bearing');
      assert.deepEqual(browser.errors, [], 'no script errors');
      assert.deepEqual(browser.consoleErrors, [], 'nothing logged as an error');
    } finally {
      await browser.close();
    }
  });
});
