// A headset for the browser tests and the headset benchmark: the WebXR emulation runtime (a
// test dependency, never the viewer's) put into every page before its own scripts, as a
// Quest 3 with its two controllers, and a tour of scenes in a row along the route to walk.
import path from 'node:path';
import { createRequire } from 'node:module';
import { makeViewerSite } from './harness.mjs';
import { ORIGIN, chain, offset, paintPanorama } from './viewer-fixtures.mjs';

const require = createRequire(import.meta.url);
const RUNTIME = path.join(path.dirname(require.resolve('iwer/package.json')), 'build', 'iwer.min.js');

/** Makes every page of `context` see an emulated headset (window.__xrDevice drives it). */
export async function emulateHeadset(context) {
  await context.addInitScript({ path: RUNTIME });
  await context.addInitScript(() => {
    // eslint-disable-next-line no-undef
    const device = new IWER.XRDevice(IWER.metaQuest3);
    device.installRuntime({ forceInstall: true });
    window.__xrDevice = device;
  });
}

export const COLOURS = [[60, 110, 140], [140, 90, 60], [70, 130, 80], [120, 70, 130], [150, 130, 60], [60, 60, 150]];
/** Every scene's camera looks east; the red mark lies this far right of each photo's centre. */
export const HEADING = 90;
export const MARK = 40;

/**
 * A tour of `count` capture points 8 m apart towards the east, each one scene with the stated
 * pose (heading east, level), linked along the route; panoramas of `width` × width/2.
 */
export async function rowSite(dir, { count = 4, width = 1024, noise = 7, quality = 88 } = {}) {
  const scenes = chain(Array.from({ length: count }, (_, i) => {
    const at = offset(ORIGIN, 90, 8 * i);
    const id = String.fromCharCode(97 + i);
    return {
      id,
      file: `${id.toUpperCase()}.JPG`,
      title: `Aufnahmepunkt ${i + 1}`,
      station: `punkt-${String(i + 1).padStart(3, '0')}`,
      asset: `panoramas/${id.toUpperCase()}.JPG`,
      gps: { latitude: at.latitude, longitude: at.longitude, altitudeMeters: null, directionDegrees: HEADING },
      orientation: { headingDegrees: HEADING, pitchDegrees: 0.0, rollDegrees: 0.0 },
    };
  }));
  makeViewerSite(dir, { version: 1, title: 'Reihe', startScene: 'a', floorplan: null, floors: [], stations: [], scenes });
  await Promise.all(scenes.map((s, i) => paintPanorama(path.join(dir, s.asset), {
    width, height: width / 2, rgb: COLOURS[i % COLOURS.length], mark: MARK, noise, quality,
  })));
  return scenes;
}
