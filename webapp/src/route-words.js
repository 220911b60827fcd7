// Links in words: how far a linked scene is and which way it lies, from the GPS positions of
// the tour. Pure functions, so the wording can be checked outside a browser.
import { distanceMeters, trustedBearing } from './model.js';
import { T } from './texts.js';

/** Signed angle from `reference` to `bearing` in (-180, 180]; positive is to the right. */
export function relativeDegrees(bearing, reference) {
  const d = (((bearing - reference) % 360) + 540) % 360 - 180;
  return d === -180 ? 180 : d;
}

/** "geradeaus", "halb rechts", "links", "scharf links", "zurück" for a turn of `degrees`. */
export function turnWords(degrees) {
  const a = Math.abs(degrees);
  const right = degrees > 0;
  const words = T.turns;
  if (a <= 20) return words.straight;
  if (a <= 65) return right ? words.halfRight : words.halfLeft;
  if (a <= 115) return right ? words.right : words.left;
  if (a <= 160) return right ? words.sharpRight : words.sharpLeft;
  return words.back;
}

/** "nach Nordosten" for a compass bearing. */
export function compassWords(bearing) {
  return T.compass[Math.round((((bearing % 360) + 360) % 360) / 45) % 8];
}

/** "etwa 4 m"; distances are rounded to whole metres, beyond 20 m to five. */
export function distanceWords(meters) {
  if (!Number.isFinite(meters) || meters < 0) return '';
  const rounded = meters < 1.5 ? 1 : meters < 20 ? Math.round(meters) : Math.round(meters / 5) * 5;
  return T.about(rounded);
}

/**
 * The way a visitor faces at scene `id` when reading its links: the direction of arrival from
 * the spot before along the route where GPS tells it, else the camera's heading, else none.
 */
export function facingAt(tour, walk, id) {
  const spot = walk.spotOf(id);
  const first = spot?.sceneIds[0] ?? id;
  const before = walk.previous(first);
  const from = before ? walk.spotOf(before)?.position : null;
  const here = spot?.position;
  const arrival = from && here ? trustedBearing(from, here) : null;
  return arrival ?? tour.sceneById.get(id)?.gps?.heading ?? null;
}

/**
 * One link of the walk in words: "Weiter: Aufnahmepunkt 4 · etwa 4 m, halb links"; without GPS
 * "Weiter: Aufnahmepunkt 4"; with a distance but no usable bearing only the distance.
 */
export function linkWords(tour, walk, id, link) {
  const head = link.label;
  const a = walk.spotOf(id)?.position;
  const b = walk.spotOf(link.target)?.position;
  if (!a || !b) return head;
  const parts = [distanceWords(distanceMeters(a, b))];
  if (link.bearing !== null && link.bearing !== undefined) {
    const facing = facingAt(tour, walk, id);
    parts.push(facing === null ? compassWords(link.bearing) : turnWords(relativeDegrees(link.bearing, facing)));
  }
  return `${head} · ${parts.join(', ')}`;
}
