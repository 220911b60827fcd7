// The tour as the viewer sees it: reads a tour-data.json document of version 1 (automatic tour)
// or 2 (project profile) tolerantly and turns it into public scenes, capture points, floors and
// links. Nothing here touches the page, so the rules can be checked outside a browser.
import { T } from './texts.js';

/** A bearing is trusted only between scenes or spots this far apart (metres): closer, GPS noise
 * decides it; farther, the two are hardly in sight of each other. */
export const BEARING_MIN_METERS = 2.5;
export const BEARING_MAX_METERS = 60;
/** Where a link lies when neither the document nor GPS says better (degrees from the centre). */
export const DEFAULT_LINK_YAW = 72;
export const DEFAULT_LINK_PITCH = -10;

/**
 * A document that cannot be shown; `kind` names the fault (damaged, notObject, noScenes,
 * noPublic), `message` says it in one sentence of the language in use.
 */
export class TourDataError extends Error {
  constructor(kind, detail = '') {
    super(T.dataErrors[kind]);
    this.name = 'TourDataError';
    this.kind = kind;
    this.detail = detail;
  }
}

// ------------------------------------------------------------------ values

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** Text of a value that should be text; numbers count, everything else is empty. */
function text(value) {
  if (typeof value === 'string') return value.trim();
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/**
 * Truth of a document value as tour data defines it: false, null, 0 and an empty text, list or
 * object are false, every other value is true (also the texts "0" and "false").
 */
export function truthy(value) {
  if (value === false || value === null || value === undefined || value === '') return false;
  if (typeof value === 'number') return value !== 0 && !Number.isNaN(value);
  if (Array.isArray(value)) return value.length > 0;
  if (typeof value === 'object') return Object.keys(value).length > 0;
  return true;
}

/** "isPublic" decides when present; without it a scene is public unless its "access" is "private". */
export function isPublicScene(scene) {
  if (!isObject(scene)) return true;
  if (Object.prototype.hasOwnProperty.call(scene, 'isPublic')) return truthy(scene.isPublic);
  return scene.access !== 'private';
}

/** The site path of a public scene: its "asset", else "panoramas/{file}"; empty when neither. */
export function publicScenePath(scene) {
  if (!isObject(scene)) return '';
  if (typeof scene.asset === 'string' && scene.asset !== '') return scene.asset;
  return typeof scene.file === 'string' && scene.file !== '' ? `panoramas/${scene.file}` : '';
}

/**
 * A document's relative path as an address relative to the page, each segment percent-encoded;
 * null when the path is not safe: it starts with a slash, a segment is ".." or holds a colon
 * (a drive or a scheme), or nothing is left. Backslashes count as slashes.
 */
export function siteUrl(value) {
  if (typeof value !== 'string') return null;
  const path = value.replaceAll('\\', '/');
  if (path.startsWith('/')) return null;
  const segments = path.split('/').filter((s) => s !== '' && s !== '.');
  if (segments.length === 0) return null;
  if (segments.some((s) => s === '..' || s.includes(':'))) return null;
  return segments.map((s) => encodeURIComponent(s)).join('/');
}

/** The last segment of a path, so that a file name never shows a folder. */
function baseName(value) {
  const parts = text(value).split(/[\\/]/);
  return parts[parts.length - 1];
}

/**
 * Parses the document text. JSON with NaN or Infinity tokens (which the generator writes for
 * values that are not finite) is read with those values as null.
 */
export function parseTourData(source) {
  const body = String(source).replace(/^\uFEFF/, '');
  try {
    return JSON.parse(body);
  } catch (first) {
    try {
      return JSON.parse(replaceBareNonFinite(body));
    } catch {
      throw new TourDataError('damaged', first.message);
    }
  }
}

/** Replaces NaN, Infinity and -Infinity outside strings by null. */
function replaceBareNonFinite(body) {
  let out = '';
  let i = 0;
  while (i < body.length) {
    const c = body[i];
    if (c === '"') {
      let j = i + 1;
      while (j < body.length && body[j] !== '"') j += body[j] === '\\' ? 2 : 1;
      out += body.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    const rest = body.slice(i, i + 9);
    const token = ['-Infinity', 'Infinity', 'NaN'].find((t) => rest.startsWith(t));
    if (token) {
      out += 'null';
      i += token.length;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

// ------------------------------------------------------------------ geometry

const toRad = (d) => (d * Math.PI) / 180;
const toDeg = (r) => (r * 180) / Math.PI;

/** Degrees in [0, 360). */
export function normalizeDegrees(value) {
  const d = value % 360;
  return d < 0 ? d + 360 : d === 0 ? 0 : d;
}

/** Great-circle distance in metres between two {latitude, longitude} points. */
export function distanceMeters(a, b) {
  const dLat = toRad(b.latitude - a.latitude);
  const dLon = toRad(b.longitude - a.longitude);
  const h = Math.sin(dLat / 2) ** 2
    + Math.cos(toRad(a.latitude)) * Math.cos(toRad(b.latitude)) * Math.sin(dLon / 2) ** 2;
  return 2 * 6371008.8 * Math.asin(Math.min(1, Math.sqrt(h)));
}

/** Initial compass bearing from a to b in degrees, 0 = north, clockwise. */
export function bearingDegrees(a, b) {
  const lat1 = toRad(a.latitude);
  const lat2 = toRad(b.latitude);
  const dLon = toRad(b.longitude - a.longitude);
  const y = Math.sin(dLon) * Math.cos(lat2);
  const x = Math.cos(lat1) * Math.sin(lat2) - Math.sin(lat1) * Math.cos(lat2) * Math.cos(dLon);
  return normalizeDegrees(toDeg(Math.atan2(y, x)));
}

/** The bearing from a to b where it can be trusted (between BEARING_MIN_METERS and
 * BEARING_MAX_METERS apart), else null. */
export function trustedBearing(a, b) {
  const d = distanceMeters(a, b);
  return d >= BEARING_MIN_METERS && d <= BEARING_MAX_METERS ? bearingDegrees(a, b) : null;
}

/**
 * The camera's pose that the document states (its "orientation", written by newer builds), in
 * degrees: the heading from true north (null when unknown), the GPano pitch and roll (0 when
 * unknown). Null for a document without it: then the photo's own GPano block speaks.
 */
export function poseOf(scene) {
  const orientation = isObject(scene.orientation) ? scene.orientation : null;
  if (!orientation) return null;
  const heading = finite(orientation.headingDegrees);
  return {
    heading: heading === null ? null : normalizeDegrees(heading),
    pitch: finite(orientation.pitchDegrees) ?? 0,
    roll: finite(orientation.rollDegrees) ?? 0,
  };
}

function gpsOf(scene, pose) {
  const gps = isObject(scene.gps) ? scene.gps : null;
  if (!gps) return null;
  const latitude = finite(gps.latitude);
  const longitude = finite(gps.longitude);
  if (latitude === null || longitude === null || Math.abs(latitude) > 90 || Math.abs(longitude) > 180) {
    return null;
  }
  // The stated pose holds the heading from true north; "directionDegrees" is the raw reading.
  const direction = finite(gps.directionDegrees);
  return {
    latitude,
    longitude,
    heading: pose ? pose.heading : direction === null ? null : normalizeDegrees(direction),
  };
}

/**
 * Where a link appears in the viewer, in degrees. With a heading applied to the panorama the
 * viewer's directions are compass directions: a link with a bearing lies at that bearing, a
 * link from the document at its yaw turned by the heading. Without a heading the document's
 * yaw (relative to the photo's centre) is used as it is.
 */
export function linkDirection(link, heading) {
  if (heading !== null && heading !== undefined && link.bearing !== null) {
    return { yaw: link.bearing, pitch: link.pitch, placement: 'bearing' };
  }
  return { yaw: normalizeDegrees(link.yaw + (heading ?? 0)), pitch: link.pitch, placement: 'document' };
}

// ------------------------------------------------------------------ dates

/**
 * "2024-01-21T10:03:07" in the language in use: "21. Januar 2024, 10:03 Uhr" or "21 January
 * 2024, 10:03" (the camera's local time, no zone arithmetic). A text that is not such a date
 * comes back unchanged; nothing gives "".
 */
export function formatDate(value) {
  const raw = text(value);
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(raw);
  if (!m) return raw;
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return raw;
  const date = T.date(day, T.months[month - 1], m[1]);
  return m[4] === undefined ? date : T.dateTime(date, m[4], m[5]);
}

// Titles and notes the program writes into an automatic tour (the photographer wrote none).
const OWN_TITLE = /^Aufnahmepunkt (\d+)$/;
const OWN_DETAIL_MANY = /^(\d+) Perspektiven von (.+) bis (.+)$/;
const OWN_DETAIL_ONE = /^Panorama (.+)$/;

function ownTitle(value) {
  const m = OWN_TITLE.exec(value);
  return m ? T.stationTitle(m[1]) : value;
}

function ownDetail(value) {
  const many = OWN_DETAIL_MANY.exec(value);
  if (many) return T.stationDetailMany(many[1], many[2], many[3]);
  const one = OWN_DETAIL_ONE.exec(value);
  return one ? T.stationDetailOne(one[1]) : value;
}

/**
 * Tells the titles and notes that the program wrote into an automatic tour (version 1) in the
 * language in use; a curated tour and everything a person wrote stay as they are. Called again
 * when the language changes.
 */
export function localizeTour(tour) {
  if (!tour.ownTitle && tour.version !== 1) return tour;
  if (tour.ownTitle) tour.title = T.defaultTitle;
  if (tour.version !== 1) return tour;
  for (const scene of tour.scenes) {
    scene.written ||= { title: scene.title, stationTitle: scene.stationTitle, detail: scene.detail };
    scene.title = ownTitle(scene.written.title);
    scene.stationTitle = ownTitle(scene.written.stationTitle);
    scene.detail = ownDetail(scene.written.detail);
  }
  for (const station of tour.stations) {
    station.writtenTitle ??= station.title;
    station.title = ownTitle(station.writtenTitle);
  }
  return tour;
}

// ------------------------------------------------------------------ the tour

function floorRows(doc) {
  const rows = [];
  if (Array.isArray(doc.floors)) {
    doc.floors.forEach((floor, i) => {
      if (!isObject(floor)) return;
      const key = text(floor.key) || (truthy(floor.id) ? text(floor.id) : '') || String(i);
      rows.push({ floor, key, position: i });
    });
  } else if (isObject(doc.floors)) {
    Object.entries(doc.floors).forEach(([key, floor], i) => {
      if (isObject(floor)) rows.push({ floor, key: text(floor.key) || key, position: i });
    });
  }
  // Floor order: the document's "order" where given, else the order of appearance.
  rows.sort((a, b) => {
    const oa = finite(a.floor.order) ?? a.position;
    const ob = finite(b.floor.order) ?? b.position;
    return oa - ob || a.position - b.position;
  });
  const seen = new Set();
  return rows.filter((row) => !seen.has(row.key) && seen.add(row.key));
}

function planOf(value) {
  if (typeof value === 'string') {
    const url = siteUrl(value);
    return url ? { url, width: null, height: null, alt: '' } : null;
  }
  if (!isObject(value)) return null;
  const url = siteUrl(value.asset);
  if (!url) return null;
  const size = (v) => (Number.isInteger(v) && v > 0 ? v : null);
  return { url, width: size(value.width), height: size(value.height), alt: text(value.alt) };
}

function mapPosition(value) {
  if (!isObject(value)) return null;
  const x = finite(value.x);
  const y = finite(value.y);
  return x === null || y === null ? null : { x, y };
}

function stationKeyOf(raw) {
  return text(raw.key) || text(raw.id);
}

function stationMembers(raw) {
  const list = Array.isArray(raw.sceneIds) ? raw.sceneIds : Array.isArray(raw.scenes) ? raw.scenes : [];
  return list.map((v) => (isObject(v) ? text(v.id) : text(v))).filter(Boolean);
}

/** Builds the viewer's tour from a parsed document. Throws TourDataError when nothing can be shown. */
export function buildTour(doc) {
  if (!isObject(doc)) {
    throw new TourDataError('notObject');
  }
  if (!Array.isArray(doc.scenes) || doc.scenes.length === 0) {
    throw new TourDataError('noScenes');
  }

  // Every scene of the document by id, private ones included: links may pass through them.
  const rawById = new Map();
  for (const raw of doc.scenes) {
    if (!isObject(raw)) continue;
    const id = text(raw.id);
    if (id && !rawById.has(id)) rawById.set(id, raw);
  }

  const rawStations = Array.isArray(doc.stations) ? doc.stations.filter(isObject) : [];
  const stationByKey = new Map();
  const stationOfScene = new Map();
  rawStations.forEach((raw, i) => {
    const key = stationKeyOf(raw) || `punkt-${i + 1}`;
    if (!stationByKey.has(key)) stationByKey.set(key, raw);
    for (const id of stationMembers(raw)) if (!stationOfScene.has(id)) stationOfScene.set(id, key);
  });
  const stationKeyFor = (id, raw) => text(raw.station) || stationOfScene.get(id) || `szene:${id}`;

  const floors = floorRows(doc);
  const floorKeys = new Set(floors.map((f) => f.key));
  const sharedPlan = doc.version === 2 ? null : planOf(isObject(doc.floorplan) ? doc.floorplan : null);

  // Public scenes with a usable path, in the document's order (the route).
  const scenes = [];
  const skipped = [];
  let order = 0;
  for (const [id, raw] of rawById) {
    order += 1;
    if (!isPublicScene(raw)) continue;
    const url = siteUrl(publicScenePath(raw));
    if (!url) {
      skipped.push(id);
      continue;
    }
    const stationKey = stationKeyFor(id, raw);
    const station = stationByKey.get(stationKey) || {};
    const floorKey = text(raw.floor) || text(station.floor);
    const pose = poseOf(raw);
    const gps = gpsOf(raw, pose);
    scenes.push({
      id,
      order,
      url,
      file: baseName(raw.file),
      title: text(raw.title) || text(station.title) || text(raw.name) || id,
      stationKey,
      stationTitle: text(station.title),
      detail: text(raw.detail) || text(station.detail),
      description: text(raw.description),
      floorKey: floorKeys.has(floorKey) ? floorKey : null,
      capturedAt: text(raw.capturedAt) || text(raw.captured),
      gps,
      pose,
      // The camera heading the document states (also without a GPS position), null when none.
      heading: pose ? pose.heading : gps?.heading ?? null,
      warnings: Array.isArray(raw.warnings) ? raw.warnings.map(text).filter(Boolean) : [],
      map: mapPosition(raw.map) || mapPosition(station.map),
      thumbnail: siteUrl(raw.thumbnail) || null,
      perspective: 1,
      perspectiveCount: 1,
      links: [],
    });
  }
  if (scenes.length === 0) {
    throw new TourDataError('noPublic');
  }
  const sceneById = new Map(scenes.map((s) => [s.id, s]));

  // Capture points in the order in which the route first reaches them.
  const stations = [];
  const stationIndex = new Map();
  for (const scene of scenes) {
    let station = stationIndex.get(scene.stationKey);
    if (!station) {
      const raw = stationByKey.get(scene.stationKey) || {};
      station = {
        key: scene.stationKey,
        number: Number.isInteger(raw.number) ? raw.number : stations.length + 1,
        title: text(raw.title) || scene.title,
        floorKey: scene.floorKey,
        sceneIds: [],
      };
      stationIndex.set(scene.stationKey, station);
      stations.push(station);
    }
    station.sceneIds.push(scene.id);
  }
  for (const station of stations) {
    station.sceneIds.forEach((id, i) => {
      const scene = sceneById.get(id);
      scene.perspective = i + 1;
      scene.perspectiveCount = station.sceneIds.length;
      scene.stationNumber = station.number;
    });
  }

  const floorList = floors.map(({ floor, key }) => {
    const title = text(floor.title) || key;
    const short = text(floor.short) || [...title].slice(0, 6).join('');
    const first = scenes.find((s) => s.floorKey === key);
    return {
      key,
      title,
      short,
      plan: planOf(floor.plan) || sharedPlan,
      firstSceneId: first ? first.id : null,
    };
  }).filter((f) => f.firstSceneId !== null);

  linkScenes(scenes, sceneById, rawById);

  const startId = text(doc.startScene);
  const start = sceneById.get(startId) || resolveHidden(startId, scenes, rawById) || scenes[0];

  return {
    version: Number.isInteger(doc.version) ? doc.version : 1,
    title: text(doc.title) || T.defaultTitle,
    // A tour without a title of its own is named by the viewer, in the language in use.
    ownTitle: !text(doc.title),
    scenes,
    sceneById,
    stations,
    stationByKey: stationIndex,
    floors: floorList,
    hasPlan: floorList.some((f) => f.plan !== null),
    startSceneId: start.id,
    skipped,
    info: tourInfo(doc),
  };
}

/** A start scene that is not shown (private or unusable) hands over to the next public one. */
function resolveHidden(id, scenes, rawById) {
  if (!rawById.has(id)) return null;
  const order = [...rawById.keys()].indexOf(id) + 1;
  return scenes.find((s) => s.order > order) || null;
}

function hotspotsOf(raw) {
  return Array.isArray(raw?.hotspots) ? raw.hotspots.filter(isObject) : [];
}

const hotspotTarget = (h) => text(h.target) || text(h.sceneId);

/**
 * Follows a hotspot to the scene it should lead to in the viewer. A target that is private,
 * unusable or another perspective of the same capture point is passed through: the walk goes on
 * along that scene's own hotspot in the same direction (same label, or the only way that is not
 * back) until it reaches a public scene of another capture point.
 */
function resolveTarget(from, hotspot, sceneById, rawById) {
  const label = text(hotspot.label);
  const visited = new Set([from.id]);
  let previous = from.id;
  let current = hotspotTarget(hotspot);
  for (let steps = 0; steps < rawById.size + 1; steps += 1) {
    if (!current || visited.has(current) || !rawById.has(current)) return null;
    const shown = sceneById.get(current);
    if (shown && shown.stationKey !== from.stationKey) return shown;
    visited.add(current);
    const onward = hotspotsOf(rawById.get(current)).filter((h) => {
      const t = hotspotTarget(h);
      return t && !visited.has(t);
    });
    const same = label ? onward.find((h) => text(h.label) === label) : undefined;
    const next = same || (onward.length === 1 && hotspotTarget(onward[0]) !== previous ? onward[0] : null);
    if (!next) return null;
    previous = current;
    current = hotspotTarget(next);
  }
  return null;
}

function makeLink(from, to, yaw, pitch, label) {
  const bearing = from.gps && to.gps ? trustedBearing(from.gps, to.gps) : null;
  return {
    target: to.id,
    label: label || (to.order > from.order ? 'Weiter' : 'Zurück'),
    written: Boolean(label), // the document's own label (a curated tour's words stay as written)
    forward: to.order > from.order,
    yaw,
    pitch,
    bearing,
  };
}

function linkScenes(scenes, sceneById, rawById) {
  let anyHotspot = false;
  for (const scene of scenes) {
    const raw = rawById.get(scene.id);
    for (const hotspot of hotspotsOf(raw)) {
      anyHotspot = true;
      const target = resolveTarget(scene, hotspot, sceneById, rawById);
      if (!target || scene.links.some((l) => l.target === target.id)) continue;
      const forward = target.order > scene.order;
      const yaw = finite(hotspot.yaw) ?? (forward ? DEFAULT_LINK_YAW : -DEFAULT_LINK_YAW);
      scene.links.push(makeLink(scene, target, yaw, finite(hotspot.pitch) ?? DEFAULT_LINK_PITCH,
        text(hotspot.label)));
    }
  }
  // A document without any hotspot still gets a way through: the route order, capture point
  // by capture point, as an automatic tour links it.
  if (!anyHotspot) {
    const groups = [];
    for (const scene of scenes) {
      const last = groups[groups.length - 1];
      if (last && last[0].stationKey === scene.stationKey) last.push(scene);
      else groups.push([scene]);
    }
    groups.forEach((group, g) => {
      for (const scene of group) {
        if (g > 0) {
          const back = groups[g - 1][groups[g - 1].length - 1];
          scene.links.push(makeLink(scene, back, -DEFAULT_LINK_YAW, DEFAULT_LINK_PITCH, ''));
        }
        if (g + 1 < groups.length) {
          scene.links.push(makeLink(scene, groups[g + 1][0], DEFAULT_LINK_YAW, DEFAULT_LINK_PITCH, ''));
        }
      }
    });
  }
  for (const scene of scenes) {
    const later = scene.links.filter((l) => l.forward);
    const earlier = scene.links.filter((l) => !l.forward);
    const nearest = (list, sign) => list.reduce((best, l) => {
      const o = sceneById.get(l.target).order;
      return best === null || sign * o < sign * sceneById.get(best).order ? l.target : best;
    }, null);
    scene.next = later.find((l) => l.label === 'Weiter')?.target ?? nearest(later, 1);
    scene.previous = earlier.find((l) => l.label === 'Zurück')?.target ?? nearest(earlier, -1);
  }
}

/** What the info panel shows about how the tour was made. */
function tourInfo(doc) {
  const analysis = isObject(doc.routeAnalysis) ? doc.routeAnalysis : null;
  let route = null;
  if (analysis) {
    const orderings = Array.isArray(analysis.orderings) ? analysis.orderings.filter(isObject) : [];
    const selected = text(analysis.selectedStrategy);
    const recommended = text(analysis.recommendedStrategy);
    const row = orderings.find((o) => text(o.id) === selected) || null;
    const titleOf = (id) => text(orderings.find((o) => text(o.id) === id)?.title) || id;
    route = {
      id: selected,
      title: row ? text(row.title) || selected : selected,
      stationCount: finite(row?.stationCount),
      imageCount: finite(row?.imageCount),
      distanceMeters: finite(row?.distanceMeters),
      confidence: finite(row?.confidence),
      uncertainLinks: finite(row?.uncertainLinks),
      recommended: recommended && recommended !== selected ? titleOf(recommended) : null,
      proposalPage: siteUrl(analysis.proposalPage),
      proposalCount: finite(analysis.proposalCount),
      locationProposalCount: finite(analysis.locationProposalCount),
      timelapseProposalCount: finite(analysis.timelapseProposalCount),
    };
  }
  const excluded = Array.isArray(doc.excluded)
    ? doc.excluded.filter(isObject).map((e) => ({ file: baseName(e.file), reason: text(e.reason) }))
    : [];
  const profile = isObject(doc.profile) ? text(doc.profile.name) : '';
  const description = text(doc.description) || (isObject(doc.profile) ? text(doc.profile.description) : '');
  return { route, excluded, profile, description, generatedAt: text(doc.generatedAt) };
}

// ------------------------------------------------------------------ address fragment

const round1 = (v) => Math.round(v * 10) / 10;

/** "#szene=…&blick=yaw,pitch&zoom=…" → {scene, yaw, pitch, zoom}; missing parts are null. */
export function parseFragment(hash) {
  const body = String(hash || '').replace(/^#/, '');
  const result = { scene: null, yaw: null, pitch: null, zoom: null };
  if (!body) return result;
  if (!body.includes('=')) {
    result.scene = safeDecode(body);
    return result;
  }
  for (const part of body.split('&')) {
    const at = part.indexOf('=');
    if (at < 0) continue;
    const key = part.slice(0, at);
    const value = safeDecode(part.slice(at + 1));
    if (key === 'szene') result.scene = value || null;
    else if (key === 'blick') {
      const [yaw, pitch] = value.split(',').map(Number);
      if (Number.isFinite(yaw)) result.yaw = normalizeDegrees(yaw);
      if (Number.isFinite(pitch)) result.pitch = Math.max(-90, Math.min(90, pitch));
    } else if (key === 'zoom') {
      const zoom = Number(value);
      if (value !== '' && Number.isFinite(zoom)) result.zoom = Math.max(0, Math.min(100, zoom));
    }
  }
  return result;
}

function safeDecode(value) {
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

export function formatFragment({ scene, yaw, pitch, zoom }) {
  return `#szene=${encodeURIComponent(scene)}&blick=${round1(normalizeDegrees(yaw))},${round1(pitch)}`
    + `&zoom=${Math.round(zoom)}`;
}
