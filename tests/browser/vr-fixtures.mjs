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
 * pose (heading east, level), linked along the route; panoramas of `width` × width/2. With
 * `timelapse`, the first capture point is a timelapse of that many frames (t01 …), taken
 * every 30 s, before the others.
 */
export async function rowSite(dir, { count = 4, width = 1024, noise = 7, quality = 88, timelapse = 0 } = {}) {
  const scene = (id, point, at, capturedAt) => ({
    id,
    file: `${id.toUpperCase()}.JPG`,
    title: `Aufnahmepunkt ${point}`,
    station: `punkt-${String(point).padStart(3, '0')}`,
    asset: `panoramas/${id.toUpperCase()}.JPG`,
    capturedAt,
    gps: { latitude: at.latitude, longitude: at.longitude, altitudeMeters: null, directionDegrees: HEADING },
    orientation: { headingDegrees: HEADING, pitchDegrees: 0.0, rollDegrees: 0.0 },
  });
  const frames = Array.from({ length: timelapse }, (_, k) => scene(`t${String(k + 1).padStart(2, '0')}`, 1,
    offset(ORIGIN, 270, 8), `2024-05-10T10:${String(Math.floor(k / 2)).padStart(2, '0')}:${k % 2 ? '30' : '00'}`));
  const scenes = chain([...frames, ...Array.from({ length: count }, (_, i) => scene(String.fromCharCode(97 + i),
    i + 1 + (timelapse ? 1 : 0), offset(ORIGIN, 90, 8 * i), `2024-05-10T11:${String(i).padStart(2, '0')}:00`))]);
  makeViewerSite(dir, { version: 1, title: 'Reihe', startScene: scenes[0].id, floorplan: null, floors: [], stations: [], scenes });
  await Promise.all(scenes.map((s, i) => paintPanorama(path.join(dir, s.asset), {
    width, height: width / 2, rgb: COLOURS[i % COLOURS.length], mark: MARK, noise, quality,
  })));
  return scenes;
}
