// Tour sites for the viewer tests and the viewer benchmark, written by hand in the form the
// build writes them: panoramas painted here (each scene its own colour, a stripe every 30°),
// tour-data.json of version 1 or 2, a floor plan and the report's thumbnails where wanted.
import path from 'node:path';
import { makeViewerSite, paintPng, writeJpeg } from './harness.mjs';

export const ORIGIN = { latitude: 48.137154, longitude: 11.576124 };

/** The point `meters` away from `from` in compass direction `bearing` (flat-earth, metres). */
export function offset(from, bearing, meters) {
  const rad = (bearing * Math.PI) / 180;
  const north = Math.cos(rad) * meters;
  const east = Math.sin(rad) * meters;
  return {
    latitude: from.latitude + north / 111320,
    longitude: from.longitude + east / (111320 * Math.cos((from.latitude * Math.PI) / 180)),
  };
}

/**
 * Paints an equirectangular panorama: sky above, floor below, the scene's colour around the
 * horizon with a light stripe every 30° and a marker band (`mark`: degrees right of the
 * photo's centre, ±`markWidth`) in pure red.
 */
export function paintPanorama(file, { width = 1024, height = 512, rgb = [60, 110, 140], mark = null,
  markWidth = 3, quality = 88, noise = 7 } = {}) {
  return writeJpeg(file, width, height, (y, row) => {
    const v = y / height;
    for (let x = 0; x < width; x += 1) {
      const relative = ((x + 0.5) / width - 0.5) * 360; // degrees right of the centre
      let c;
      if (mark !== null && Math.abs(((relative - mark + 540) % 360) - 180) <= markWidth) c = [230, 20, 20];
      else if (v < 0.38) c = [150 + 60 * v, 190 + 40 * v, 235];
      else if (v > 0.62) c = [70 + 30 * (1 - v), 62, 55];
      else if (Math.abs(((relative + 3600) % 30) - 15) > 14) c = [235, 235, 225];
      else c = rgb;
      // A little texture, so that the JPEG is not flat.
      const n = (((x * 73856093) ^ (y * 19349663)) >>> 0) % (noise + 1);
      row[x * 3] = Math.min(255, c[0] + n);
      row[x * 3 + 1] = Math.min(255, c[1] + n);
      row[x * 3 + 2] = Math.min(255, c[2] + n);
    }
  }, quality);
}

/** The hotspot chain that the build writes: "Zurück" at −72°, "Weiter" at 72°. */
export function chain(scenes) {
  scenes.forEach((scene, i) => {
    scene.hotspots = [];
    if (i > 0) scene.hotspots.push({ pitch: -10, yaw: -72, target: scenes[i - 1].id, label: 'Zurück' });
    if (i + 1 < scenes.length) scene.hotspots.push({ pitch: -10, yaw: 72, target: scenes[i + 1].id, label: 'Weiter' });
  });
  return scenes;
}

const COLOURS = [[60, 110, 140], [140, 90, 60], [70, 130, 80], [120, 70, 130], [150, 130, 60], [60, 60, 150]];

/**
 * An automatic tour: capture point 1 (a1) and 2 (b1, b2, b3) on "Erdgeschoss", capture point 3
 * (c1) on "Obergeschoss"; with `plan` a floor plan and plan positions, with `report` the
 * proposal report's data and thumbnails.
 */
export async function automaticSite(dir, { plan = true, report = true, title = 'Haus am Hang' } = {}) {
  const b = offset(ORIGIN, 90, 8);
  const c = offset(b, 0, 8);
  const at = (p, heading) => ({ latitude: p.latitude, longitude: p.longitude, altitudeMeters: 519.0, directionDegrees: heading });
  const planDescription = plan ? {
    asset: 'assets/floorplan.png', sourceName: 'grundriss.png', page: null, width: 800, height: 500,
    note: 'Automatisch gerenderter Grundriss; Markerpositionen sind eine editierbare Erstzuordnung.',
  } : null;
  const floorRow = (key, title, short, order, stations, scenes) => ({
    key, title, short, order, stationCount: stations, sceneCount: scenes,
    ...(plan ? { plan: planDescription, width: 28.8, depth: 18.0, outerWalls: [], walls: [], gaps: [] } : {}),
  });
  const station = (key, number, files, floor, map, sceneIds) => ({
    key, number, title: `Aufnahmepunkt ${number}`,
    detail: files.length > 1 ? `${files.length} Perspektiven von ${files[0]} bis ${files[files.length - 1]}` : `Panorama ${files[0]}`,
    floor, map, sceneIds,
  });
  const stations = [
    station('punkt-001', 1, ['R0010001.JPG'], 'erdgeschoss', { x: 20.0, y: 70.0 }, ['a1']),
    station('punkt-002', 2, ['R0010002.JPG', 'R0010003.JPG', 'R0010004.JPG'], 'erdgeschoss', { x: 70.0, y: 70.0 }, ['b1', 'b2', 'b3']),
    station('punkt-003', 3, ['R0010005.JPG'], 'obergeschoss', { x: 50.0, y: 30.0 }, ['c1']),
  ];
  const sceneRows = [
    ['a1', 'R0010001.JPG', stations[0], 1, 1, at(ORIGIN, 90), '2024-01-21T10:00:05'],
    ['b1', 'R0010002.JPG', stations[1], 1, 3, at(b, 0), '2024-01-21T10:02:00'],
    ['b2', 'R0010003.JPG', stations[1], 2, 3, at(b, 120), '2024-01-21T10:02:30'],
    ['b3', 'R0010004.JPG', stations[1], 3, 3, at(b, 240), '2024-01-21T10:03:00'],
    ['c1', 'R0010005.JPG', stations[2], 1, 1, at(c, 180), '2024-01-21T10:30:00'],
  ].map(([id, file, st, perspective, count, gps, capturedAt], i) => ({
    id, index: i + 1, file, title: st.title, detail: st.detail, floor: st.floor, station: st.key,
    perspective, perspectiveCount: count, asset: `panoramas/${file}`, map: st.map, capturedAt, gps,
    width: 1024, height: 512, brightness: 120.5, edgeScore: 14.2,
    warnings: id === 'b2' ? ['Bild wirkt unscharf'] : [],
  }));
  chain(sceneRows);
  const doc = {
    version: 1, title, sceneCount: 5, stationCount: 3, startScene: 'a1', floorplan: planDescription,
    floors: [floorRow('erdgeschoss', 'Erdgeschoss', 'Erdges', 0, 2, 4), floorRow('obergeschoss', 'Obergeschoss', 'Oberge', 1, 1, 1)],
    stations, scenes: sceneRows,
    method: { stationGapSeconds: 300.0, stationRadiusMeters: 12.0, routeStrategy: 'recommended', photogrammetry: false },
    routeAnalysis: {
      selectedStrategy: 'recommended', recommendedStrategy: 'recommended',
      proposalPage: 'rundgang-vorschlaege/index.html', proposalCount: 2, locationProposalCount: 1,
      timelapseProposalCount: 1, selectedImageCount: 5,
      orderings: [{ id: 'recommended', title: 'Empfohlener Zeit-/GPS-Rundgang', stationCount: 3, imageCount: 5,
        distanceMeters: 16.0, confidence: 0.82, uncertainLinks: 1 }],
    },
    generatedAt: '2024-01-21T14:03:05+01:00',
    source: { imageDirectory: '/home/nutzer/Geheim/Fotos', floorplan: null, floorplanPage: null, profile: null },
    excluded: [{ file: 'R0010009.JPG', reason: 'zu dunkel' }, { file: 'IMG_1.jpg', reason: 'kein Panorama' }],
  };
  const files = {};
  if (plan) {
    files['assets/floorplan.png'] = paintPng(800, 500, (x, y) => (
      x % 100 < 3 || y % 100 < 3 || x < 6 || y < 6 || x > 793 || y > 493 ? [60, 70, 75] : [246, 244, 238]));
  }
  if (report) {
    files['rundgang-vorschlaege/index.html'] = '<!doctype html><title>Vorschläge</title>';
    files['rundgang-vorschlaege/route-proposals.json'] = JSON.stringify({
      stations: stations.map((s) => ({ key: s.key, images: s.sceneIds.map((id) => ({ sceneId: id, thumbnail: `thumbnails/${id}.jpg` })) })),
    });
  }
  makeViewerSite(dir, doc, files);
  await Promise.all(sceneRows.map((s, i) => paintPanorama(path.join(dir, s.asset), { rgb: COLOURS[i] })));
  if (report) {
    await Promise.all(sceneRows.map((s, i) => paintPanorama(path.join(dir, 'rundgang-vorschlaege/thumbnails', `${s.id}.jpg`),
      { width: 520, height: 260, rgb: COLOURS[i] })));
  }
  return { dir, doc };
}

/** Version of the hand-made tile set, as a build writes it (SHA-256 in hex). */
export const TILE_DIGEST = '5d41402abc4b2a76b9719d911017c592aaf0c1d3b5e2a7c4f9e8d7c6b5a49382';

/**
 * A house without a plan, walked over three floors: on the ground floor four capture points with
 * GPS (the second with two perspectives, the third a timelapse of ten frames), upstairs two
 * with GPS, under the roof one without. Capture point 1 has tile sets with their thumbnails.
 */
export async function houseSite(dir) {
  const p = [ORIGIN];
  p.push(offset(p[0], 90, 6)); // 2: 6 m east
  p.push(offset(p[1], 0, 5)); // 3: 5 m north of 2
  p.push(offset(p[2], 300, 7)); // 4
  p.push(offset(p[0], 180, 3)); // 5 upstairs
  p.push(offset(p[4], 90, 9)); // 6 upstairs
  const floors = [['erdgeschoss', 'Erdgeschoss'], ['obergeschoss', 'Obergeschoss'], ['dachboden', 'Dachboden']];
  const plan = [
    // [floor, position index or null, perspectives, heading]
    ['erdgeschoss', 0, 1, 90], ['erdgeschoss', 1, 2, 0], ['erdgeschoss', 2, 10, 45], ['erdgeschoss', 3, 1, 200],
    ['obergeschoss', 4, 1, 90], ['obergeschoss', 5, 1, 270], ['dachboden', null, 1, null],
  ];
  const stations = [];
  const scenes = [];
  let file = 1;
  let clock = Date.UTC(2024, 2, 4, 9, 0, 0);
  plan.forEach(([floor, at, count, heading], s) => {
    const key = `punkt-${String(s + 1).padStart(3, '0')}`;
    const ids = [];
    for (let k = 0; k < count; k += 1) {
      const id = `s${s + 1}${count > 1 ? String.fromCharCode(97 + k) : ''}`;
      const name = `R00${String(file).padStart(5, '0')}.JPG`;
      file += 1;
      // A timelapse: ten frames at ten-second steps; other pictures about a minute apart.
      clock += count >= 10 ? 10_000 : 60_000;
      const gps = at === null ? null : {
        latitude: p[at].latitude, longitude: p[at].longitude, altitudeMeters: null,
        directionDegrees: count === 2 ? heading + 120 * k : heading,
      };
      ids.push(id);
      scenes.push({
        id, index: scenes.length + 1, file: name, title: `Aufnahmepunkt ${s + 1}`, detail: '', floor, station: key,
        perspective: k + 1, perspectiveCount: count, asset: `panoramas/${name}`, map: { x: 50.0, y: 50.0 },
        capturedAt: new Date(clock).toISOString().slice(0, 19), gps, width: 1024, height: 512,
        brightness: 120.0, edgeScore: 12.0, warnings: [],
      });
    }
    stations.push({ key, number: s + 1, title: `Aufnahmepunkt ${s + 1}`, detail: '', floor, map: { x: 50.0, y: 50.0 }, sceneIds: ids });
  });
  chain(scenes);
  const doc = {
    version: 1, title: 'Haus im Grünen', sceneCount: scenes.length, stationCount: stations.length,
    startScene: scenes[0].id, floorplan: null,
    floors: floors.map(([key, title], order) => ({
      key, title, short: title.slice(0, 6), order,
      stationCount: stations.filter((s) => s.floor === key).length,
      sceneCount: scenes.filter((s) => s.floor === key).length,
    })),
    stations, scenes,
    method: { stationGapSeconds: 300.0, stationRadiusMeters: 12.0, routeStrategy: 'recommended', photogrammetry: false },
    generatedAt: '2024-03-04T14:03:05+01:00',
    source: { imageDirectory: '/fotos', floorplan: null, floorplanPage: null, profile: null },
    excluded: [],
  };
  // Capture point 1 comes with its tile set: thumbnail, base image and one level of two tiles.
  const tiles = { version: 1, tileTarget: 512, scenes: {} };
  tiles.scenes[scenes[0].asset] = {
    folder: `${scenes[0].asset}.tiles`, width: 1024, height: 512, tileSize: 512,
    thumb: 'thumb.jpg', thumbWidth: 320, base: 'base.jpg', baseWidth: 1024,
    levels: [{ width: 1024, cols: 2, rows: 1 }], digest: TILE_DIGEST,
  };
  makeViewerSite(dir, doc, { 'panorama-tiles.json': JSON.stringify(tiles) });
  const colour = (i) => [40 + ((i * 37) % 160), 60 + ((i * 53) % 140), 80 + ((i * 29) % 120)];
  await Promise.all(scenes.map((s, i) => paintPanorama(path.join(dir, s.asset), {
    width: 1024, height: 512, rgb: colour(i), mark: s.station === 'punkt-003' ? (i - 3) * 20 - 90 : null, markWidth: 6,
  })));
  const folder = path.join(dir, `${scenes[0].asset}.tiles`);
  await paintPanorama(path.join(folder, 'thumb.jpg'), { width: 320, height: 160, rgb: [200, 40, 160] });
  await paintPanorama(path.join(folder, 'base.jpg'), { width: 1024, height: 512, rgb: colour(0) });
  // The two tiles are the two halves of the same picture (sky, wall with stripes, floor).
  const [r, g, b] = colour(0);
  for (const c of [0, 1]) {
    await writeJpeg(path.join(folder, '0', `${c}_0.jpg`), 512, 512, (y, row) => {
      const v = y / 512;
      for (let x = 0; x < 512; x += 1) {
        const relative = ((c * 512 + x + 0.5) / 1024 - 0.5) * 360;
        const stripe = Math.abs(((relative + 3600) % 30) - 15) > 14;
        const px = v < 0.38 ? [160, 200, 235] : v > 0.62 ? [80, 62, 55] : stripe ? [235, 235, 225] : [r, g, b];
        row.set(px, x * 3);
      }
    });
  }
  return { doc, stations, scenes };
}
