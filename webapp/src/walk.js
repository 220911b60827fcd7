// The walk through a tour: every public scene in route order, "Weiter" and "Zurück" one scene at
// a time, through the perspectives of a capture point and on to the next one. Within a capture
// point, perspectives whose GPS positions lie apart are separate spots: they are linked like
// capture points (by bearing), and only the perspectives of one spot share the switcher.
// Nothing here touches the page; other views (text view, sketch, guided walk) read the walk.
import { distanceMeters, normalizeDegrees, trustedBearing } from './model.js';
import { T } from './texts.js';

/** Two fixes closer than this are one spot (indoor GPS of a camera scatters by about a metre). */
export const SPOT_METERS = 3;
/** Arrows closer than this are moved apart so that each stays readable and clickable. */
export const ARROW_MIN_GAP = 40;
/** A timelapse needs as many frames as the analysis asks for (its minimum is ten). */
export const TIMELAPSE_MIN_FRAMES = 10;
/** Frames of a timelapse are taken at a steady pace: each gap within this share of the median. */
const TIMELAPSE_PACE_TOLERANCE = 0.35;
const TIMELAPSE_HEADING_TOLERANCE = 20;

const angleGap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

function seconds(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(text || '');
  if (!m) return null;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000;
}

/** The mean position of a spot's fixes (a little steadier than any single fix). */
function meanFix(scenes) {
  const fixes = scenes.map((s) => s.gps).filter(Boolean);
  if (fixes.length === 0) return null;
  return {
    latitude: fixes.reduce((sum, g) => sum + g.latitude, 0) / fixes.length,
    longitude: fixes.reduce((sum, g) => sum + g.longitude, 0) / fixes.length,
  };
}

/** Whether a spot's scenes are a timelapse: enough frames, one direction, a steady pace. */
function looksLikeTimelapse(scenes) {
  if (scenes.length < TIMELAPSE_MIN_FRAMES) return false;
  const headings = scenes.map((s) => s.gps?.heading).filter((h) => h !== null && h !== undefined);
  if (headings.some((h) => angleGap(h, headings[0]) > TIMELAPSE_HEADING_TOLERANCE)) return false;
  const times = scenes.map((s) => seconds(s.capturedAt));
  if (times.some((t) => t === null)) return false;
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  if (gaps.some((g) => g <= 0)) return false;
  const median = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
  return gaps.every((g) => Math.abs(g - median) <= Math.max(1, median * TIMELAPSE_PACE_TOLERANCE));
}

/**
 * Splits each capture point into spots: consecutive perspectives within SPOT_METERS of the
 * spot's first fix. Perspectives without GPS stay with the spot they follow.
 */
function makeSpots(tour) {
  const spots = [];
  for (const station of tour.stations) {
    let spot = null;
    for (const id of station.sceneIds) {
      const scene = tour.sceneById.get(id);
      const anchor = spot && spot.anchor;
      const apart = anchor && scene.gps && distanceMeters(anchor, scene.gps) >= SPOT_METERS;
      if (!spot || apart) {
        spot = { key: `${station.key}#${spots.length}`, stationKey: station.key, sceneIds: [], anchor: scene.gps };
        spots.push(spot);
      } else if (!spot.anchor && scene.gps) {
        spot.anchor = scene.gps;
      }
      spot.sceneIds.push(id);
    }
  }
  // A tour whose analysis found no timelapse never shows the player.
  const counted = tour.info?.route?.timelapseProposalCount;
  const mayHaveTimelapse = counted === null || counted === undefined || counted > 0;
  const perStation = new Map();
  for (const spot of spots) {
    const scenes = spot.sceneIds.map((id) => tour.sceneById.get(id));
    spot.position = meanFix(scenes);
    spot.timelapse = mayHaveTimelapse && looksLikeTimelapse(scenes);
    const list = perStation.get(spot.stationKey) || [];
    list.push(spot);
    perStation.set(spot.stationKey, list);
  }
  for (const list of perStation.values()) {
    list.forEach((spot, i) => {
      spot.number = i + 1;
      spot.count = list.length;
    });
  }
  return spots;
}

/** Signed shortest turn from a to b in degrees, in (-180, 180]. */
const turn = (a, b) => {
  const d = ((b - a) % 360 + 540) % 360 - 180;
  return d === -180 ? 180 : d;
};

/**
 * Moves directions apart that lie closer than `gap` degrees (less when there are too many to
 * fit); each pair that is too close is pushed apart along the shorter way between them.
 */
export function spreadDirections(yaws, gap = ARROW_MIN_GAP) {
  const n = yaws.length;
  const out = yaws.map((yaw) => normalizeDegrees(yaw));
  if (n < 2) return out;
  const step = Math.min(gap, 360 / n) - 1e-6;
  for (let round = 0; round < 200; round += 1) {
    let moved = false;
    for (let i = 0; i < n; i += 1) {
      for (let j = i + 1; j < n; j += 1) {
        const d = turn(out[i], out[j]);
        if (Math.abs(d) >= step) continue;
        // Equal directions part in the order they came.
        const push = (step - Math.abs(d)) / 2 + 1e-6;
        const sign = d === 0 ? 1 : Math.sign(d);
        out[i] = normalizeDegrees(out[i] - sign * push);
        out[j] = normalizeDegrees(out[j] + sign * push);
        moved = true;
      }
    }
    if (!moved) break;
  }
  return out;
}

/**
 * The walk of a tour made by buildTour. Its order is the route: the document's order of the
 * public scenes (capture point by capture point, each in capture order).
 */
export function createWalk(tour) {
  const order = tour.scenes.map((s) => s.id);
  const index = new Map(order.map((id, i) => [id, i]));
  const spots = makeSpots(tour);
  const spotOfScene = new Map();
  for (const spot of spots) for (const id of spot.sceneIds) spotOfScene.set(id, spot);
  const stationTitle = (scene) => tour.stationByKey.get(scene.stationKey)?.title || scene.title;

  function spotOf(id) {
    return spotOfScene.get(id) || null;
  }

  /** What a link or step to `id` says: the capture point, the spot or the perspective. */
  function targetName(id) {
    const scene = tour.sceneById.get(id);
    if (!scene) return id;
    const spot = spotOf(id);
    let name = stationTitle(scene);
    if (spot.count > 1) name += `, ${T.spot(spot.number)}`;
    if (spot.sceneIds.length > 1) name += `, ${T.perspectiveNumber(spot.sceneIds.indexOf(id) + 1)}`;
    return name;
  }

  function bearingBetween(from, to) {
    const a = spotOf(from)?.position;
    const b = spotOf(to)?.position;
    return a && b ? trustedBearing(a, b) : null;
  }

  /**
   * The ways on from a scene: the spot the route came from and the next spot it goes to, and
   * the document's own links (a curated tour's hotspots). Each has a target, a label
   * ("Weiter: Aufnahmepunkt 4"), a bearing when GPS tells the direction, and `yaw`, the
   * document's direction relative to the photo, only where the document was drawn by hand.
   */
  function links(id) {
    const scene = tour.sceneById.get(id);
    if (!scene) return [];
    const out = [];
    const here = spotOf(id);
    const add = (target, word, forward, yaw = null) => {
      if (!target || out.some((l) => l.target === target)) return;
      if (spotOf(target) === here) return;
      out.push({
        target,
        word,
        label: `${word}: ${targetName(target)}`,
        forward,
        bearing: bearingBetween(id, target),
        yaw,
      });
    };
    // Arrows lead from spot to spot: back to where the walk came from, on to the next spot's
    // first perspective (the perspectives of this spot are the switcher's).
    add(previous(here.sceneIds[0]), T.back, false);
    const last = here.sceneIds[here.sceneIds.length - 1];
    add(next(last), T.next, true);
    // An automatic tour's hotspots are the route itself; a curated tour's are drawn by hand and
    // may lead elsewhere, in the direction they were drawn.
    if (tour.version === 2) {
      for (const link of scene.links) {
        const forward = index.get(link.target) > index.get(id);
        add(link.target, link.written ? link.label : forward ? T.next : T.back, forward, link.yaw);
      }
    }
    return out;
  }

  function next(id) {
    const i = index.get(id);
    return i === undefined || i + 1 >= order.length ? null : order[i + 1];
  }

  function previous(id) {
    const i = index.get(id);
    return i === undefined || i === 0 ? null : order[i - 1];
  }

  return {
    order,
    spots,
    spotOf,
    next,
    previous,
    links,
    targetName,
    /** Position along the route: {index (from 0), count}. */
    position: (id) => ({ index: index.get(id) ?? -1, count: order.length }),
  };
}
