// Links in words: how far a linked scene is and which way it lies, from the GPS positions of
// the tour. Pure functions, so the wording can be checked outside a browser.
import { BEARING_MAX_METERS, BEARING_MIN_METERS, bearingDegrees, distanceMeters } from './model.js';

const COMPASS = ['Norden', 'Nordosten', 'Osten', 'Südosten', 'Süden', 'Südwesten', 'Westen', 'Nordwesten'];

/** Signed angle from `reference` to `bearing` in (-180, 180]; positive is to the right. */
export function relativeDegrees(bearing, reference) {
  const d = (((bearing - reference) % 360) + 540) % 360 - 180;
  return d === -180 ? 180 : d;
}

/** "geradeaus", "halb rechts", "links", "scharf links", "zurück" for a turn of `degrees`. */
export function turnWords(degrees) {
  const a = Math.abs(degrees);
  const side = degrees > 0 ? 'rechts' : 'links';
  if (a <= 20) return 'geradeaus';
  if (a <= 65) return `halb ${side}`;
  if (a <= 115) return side;
  if (a <= 160) return `scharf ${side}`;
  return 'zurück';
}

/** "nach Nordosten" for a compass bearing. */
export function compassWords(bearing) {
  return `nach ${COMPASS[Math.round((((bearing % 360) + 360) % 360) / 45) % 8]}`;
}

/** "etwa 4 m"; distances are rounded to whole metres, beyond 20 m to five. */
export function distanceWords(meters) {
  if (!Number.isFinite(meters) || meters < 0) return '';
  const rounded = meters < 1.5 ? 1 : meters < 20 ? Math.round(meters) : Math.round(meters / 5) * 5;
  return `etwa ${rounded} m`;
}

/** Whether the GPS positions of two scenes are far enough apart to give a direction. */
function bearingBetween(from, to) {
  if (!from?.gps || !to?.gps) return null;
  const d = distanceMeters(from.gps, to.gps);
  return d >= BEARING_MIN_METERS && d <= BEARING_MAX_METERS ? bearingDegrees(from.gps, to.gps) : null;
}

/**
 * The way a visitor faces at `scene` when reading its links: the direction of arrival from the
 * previous capture point where GPS tells it, else the camera's heading, else none.
 */
export function facingAt(tour, scene) {
  const previous = scene.previous ? tour.sceneById.get(scene.previous) : null;
  const arrival = previous && previous.stationKey !== scene.stationKey ? bearingBetween(previous, scene) : null;
  if (arrival !== null) return arrival;
  return scene.gps?.heading ?? null;
}

/**
 * One link of `scene` in words: "Weiter: Aufnahmepunkt 4 · etwa 4 m, halb links"; without GPS
 * "Weiter: Aufnahmepunkt 4"; with a distance but no usable bearing only the distance.
 */
export function linkWords(tour, scene, link) {
  const target = tour.sceneById.get(link.target);
  const station = target ? tour.stationByKey.get(target.stationKey) : null;
  const name = station?.title || target?.title || link.target;
  const head = `${link.label || 'Weiter'}: ${name}`;
  if (!target || !scene.gps || !target.gps) return head;
  const meters = distanceMeters(scene.gps, target.gps);
  const parts = [distanceWords(meters)];
  const bearing = bearingBetween(scene, target);
  if (bearing !== null) {
    const facing = facingAt(tour, scene);
    parts.push(facing === null ? compassWords(bearing) : turnWords(relativeDegrees(bearing, facing)));
  }
  return `${head} · ${parts.join(', ')}`;
}
