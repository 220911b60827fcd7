// Tile sets of the site's panoramas (panorama-tiles.json beside tour-data.json): a scene with a
// set opens with its small base image and then loads the visible tiles of the level that suits
// the screen and the device's texture limit; a scene without one shows its full file. Both go
// through one adapter, so the tour can mix them.
import { SYSTEM } from '@photo-sphere-viewer/core';
import { EquirectangularTilesAdapter } from '@photo-sphere-viewer/equirectangular-tiles-adapter';
import { siteUrl } from './model.js';

export const TILES_FILE = 'panorama-tiles.json';
/** Phones never get a texture wider than this (some iOS devices manage only 2048). */
export const PHONE_TEXTURE_LIMIT = 4096;
/** A GPano block lies in the JPEG header; no need to read a 30 MB panorama as text for it. */
const XMP_SCAN_BYTES = 256 * 1024;
const MAX_SIDE = 1 << 20;

/** A set's digest as it goes into its files' addresses: hex or URL-safe letters, not too long. */
const SAFE_DIGEST = /^[0-9A-Za-z_-]{1,128}$/;

const isPowerOfTwo = (n) => Number.isInteger(n) && n > 0 && (n & (n - 1)) === 0;
const isSize = (n) => Number.isInteger(n) && n > 0 && n <= MAX_SIDE;

/** The manifest key of a site path: slashes only, no empty or "." segments, not encoded. */
export function tileKey(path) {
  if (typeof path !== 'string') return '';
  return path.replaceAll('\\', '/').split('/').filter((s) => s !== '' && s !== '.').join('/');
}

/** One manifest entry as the viewer uses it, or null when it is not a whole, safe entry. */
export function readTileEntry(entry) {
  if (!entry || typeof entry !== 'object') return null;
  const folder = siteUrl(entry.folder);
  if (!folder || !isSize(entry.tileSize) || !isSize(entry.baseWidth) || !Array.isArray(entry.levels)) return null;
  const base = siteUrl(entry.base);
  const thumb = siteUrl(entry.thumb);
  if (!base || base.includes('/') || (thumb && thumb.includes('/'))) return null;
  const levels = [];
  for (const level of entry.levels) {
    if (!level || !isSize(level.width) || !isPowerOfTwo(level.cols) || level.cols > 64
      || level.rows * 2 !== level.cols || level.width !== level.cols * entry.tileSize) return null;
    levels.push({ width: level.width, cols: level.cols, rows: level.rows });
  }
  if (levels.length === 0) return null;
  levels.sort((a, b) => a.width - b.width);
  // Every file of the set is asked for with the set's version: the server then lets the browser
  // keep it for good, and a rebuilt set (or another site's set of the same name) never shows an
  // old picture. Without a digest the files are simply revalidated.
  const version = typeof entry.digest === 'string' && SAFE_DIGEST.test(entry.digest) ? `?v=${entry.digest}` : '';
  return {
    folder,
    version,
    baseUrl: `${folder}/${base}${version}`,
    thumbUrl: thumb ? `${folder}/${thumb}${version}` : null,
    baseWidth: entry.baseWidth,
    levels,
    poseHeading: Number.isFinite(entry.poseHeading) ? entry.poseHeading : null,
  };
}

/**
 * Reads the site's tile sets: a Map from manifest key to entry. A site without the file (or
 * with a damaged one) has none, and every scene shows its full file.
 */
export async function loadTileSets(fetchFile = (url) => fetch(url)) {
  const sets = new Map();
  try {
    const response = await fetchFile(TILES_FILE);
    if (!response.ok) return sets;
    const doc = await response.json();
    if (!doc || typeof doc.scenes !== 'object' || doc.scenes === null) return sets;
    for (const [key, raw] of Object.entries(doc.scenes)) {
      const entry = readTileEntry(raw);
      if (entry) sets.set(tileKey(key), entry);
    }
  } catch {
    // No usable manifest: full files only.
  }
  return sets;
}

let siteSets = null;

/** The tile sets of this page's site, read once for the viewer and every view that asks. */
export function siteTileSets() {
  siteSets ||= loadTileSets();
  return siteSets;
}

/** True on a phone-sized touch device, where the texture limit is PHONE_TEXTURE_LIMIT. */
export function isPhone(win = window) {
  const screen = win.screen || {};
  const shortSide = Math.min(screen.width || Infinity, screen.height || Infinity);
  const coarse = win.matchMedia?.('(pointer: coarse)').matches ?? false;
  const small = win.matchMedia?.('(max-width: 640px), (max-height: 480px)').matches ?? false;
  return small || (coarse && shortSide <= 1024);
}

/**
 * The widest texture this device gets: the graphics card's limit (WebGL MAX_TEXTURE_SIZE),
 * on phones at most PHONE_TEXTURE_LIMIT. Also lowers the viewer's own limit to it, so a full
 * file wider than that is scaled down before it is uploaded.
 */
export function applyTextureLimit(phone = isPhone()) {
  SYSTEM.load();
  const gl = SYSTEM.maxTextureWidth || PHONE_TEXTURE_LIMIT;
  const limit = phone ? Math.min(gl, PHONE_TEXTURE_LIMIT) : gl;
  SYSTEM.maxTextureWidth = limit;
  return limit;
}

/**
 * The widest tile level for a texture limit: every tile is a small texture of its own, so only
 * phones and small graphics chips (limit 4096 or less) are kept to levels no wider than it.
 */
export function levelLimit(textureLimit) {
  return textureLimit <= PHONE_TEXTURE_LIMIT ? textureLimit : Infinity;
}

/** The levels a device with texture limit `limit` may use: never wider than it, at least one. */
export function levelsWithin(levels, limit) {
  const fitting = levels.filter((level) => level.width <= limit);
  return fitting.length > 0 ? fitting : levels.slice(0, 1);
}

/** A site address of ours (each segment percent-encoded) back as the path it was made from. */
function decodedPath(url) {
  try {
    return url.split('/').map((s) => decodeURIComponent(s)).join('/');
  } catch {
    return url;
  }
}

/** The tile set of the scene whose full file is at `url` (each segment percent-encoded), or null. */
export function tileSetOf(url, sets) {
  return sets.get(tileKey(decodedPath(url))) ?? null;
}

/**
 * The panorama configuration of a scene whose full file is at `url` (relative, each segment
 * percent-encoded):
 * its tile set when the site has one, else the full file as the base with no tiles.
 */
export function scenePanorama(url, sets, limit) {
  const entry = tileSetOf(url, sets);
  if (!entry) {
    return { baseUrl: url, width: 1024, cols: 2, rows: 1, tileUrl: () => null };
  }
  const { folder, version } = entry;
  const levels = levelsWithin(entry.levels, levelLimit(limit));
  return {
    baseUrl: entry.baseUrl,
    levels,
    tileUrl: (col, row, level) => `${folder}/${entry.levels.indexOf(levels[level])}/${col}_${row}.jpg${version}`,
    kvPoseHeading: entry.poseHeading,
  };
}

/** The one file to fetch ahead for a panorama: its base, or the full file. */
export function panoramaFile(panorama) {
  return typeof panorama === 'string' ? panorama : panorama?.baseUrl;
}

/** The thumbnail of the tile set of the scene whose full file is at `url`, or null. */
export function sceneThumb(url, sets) {
  return tileSetOf(url, sets)?.thumbUrl ?? null;
}

/**
 * For the lists and the comparison: resolves to lookup(url) → {thumb, base} of the tile set of
 * the scene whose full file is at `url`, or null when it has none.
 */
export function tileIndex() {
  return siteTileSets().then((sets) => (url) => {
    const entry = tileSetOf(url, sets);
    return entry ? { thumb: entry.thumbUrl, base: entry.baseUrl } : null;
  });
}

/**
 * The tiles adapter for a tour that mixes tiled and plain scenes: the scene's own pano data
 * (its heading callback) applies to the base image, and the heading the manifest names stands
 * in for the XMP that the tiles do not carry.
 */
export class TourTilesAdapter extends EquirectangularTilesAdapter {
  static withConfig(config) {
    return [TourTilesAdapter, config];
  }

  constructor(viewer, config) {
    // The base of a plain scene is its full file: never blurred.
    super(viewer, { baseBlur: false, showErrorTile: false, ...config });
    const inner = this.adapter;
    const loadXMP = inner.loadXMP.bind(inner);
    inner.loadXMP = (blob) => loadXMP(blob.slice(0, XMP_SCAN_BYTES));
  }

  async loadTexture(panorama, loader = true, newPanoData) {
    let data = panorama.basePanoData ?? newPanoData;
    const heading = panorama.kvPoseHeading;
    if (Number.isFinite(heading)) {
      const own = data;
      data = (image, xmp) => {
        const withHeading = { ...(xmp || {}), poseHeading: heading };
        return typeof own === 'function' ? own(image, withHeading) : { ...withHeading, ...(own || {}) };
      };
    }
    const result = await super.loadTexture(data ? { ...panorama, basePanoData: data } : panorama, loader);
    result.panorama = panorama;
    const base = result.panoData.baseData;
    if (base) {
      result.panoData.poseHeading = base.poseHeading;
      result.panoData.posePitch = base.posePitch;
      result.panoData.poseRoll = base.poseRoll;
    }
    return result;
  }
}
