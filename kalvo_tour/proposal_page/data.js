// The page's data: the report data document from the data block "route-data", and the index
// of its stations, images and proposals that every view looks things up in. Pure apart from
// reading the block.

import { $ } from './dom.js';

/** The parsed data block, or null when it is missing or no valid JSON. */
export function readData() {
  const block = $('route-data');
  if (!block) return null;
  try {
    return JSON.parse(block.textContent || '{}');
  } catch (error) {
    return null;
  }
}

/**
 * Maps by key: `stations` (station key → station), `images` (scene id → image; a station's
 * image carries its `stationKey`, else the first proposal's copy), `proposals` (id →
 * proposal) and `proposalsByScene` (scene id → the ids of the proposals that hold it, in
 * document order).
 */
export function buildIndex(data) {
  const stations = new Map();
  const images = new Map();
  const proposals = new Map();
  const proposalsByScene = new Map();
  for (const station of data.stations || []) {
    stations.set(station.key, station);
    for (const image of station.images || []) {
      images.set(image.sceneId, { ...image, stationKey: station.key });
    }
  }
  for (const proposal of data.proposals || []) {
    proposals.set(proposal.id, proposal);
    for (const image of proposal.images || []) {
      if (!images.has(image.sceneId)) images.set(image.sceneId, image);
    }
    for (const sceneId of proposal.sceneIds || []) {
      if (!proposalsByScene.has(sceneId)) proposalsByScene.set(sceneId, []);
      proposalsByScene.get(sceneId).push(proposal.id);
    }
  }
  return { stations, images, proposals, proposalsByScene };
}

/** A proposal's images: its own list, else those of its scene ids that the index knows. */
export function proposalImages(proposal, index) {
  if (Array.isArray(proposal.images) && proposal.images.length) return proposal.images;
  return (proposal.sceneIds || []).map((id) => index.images.get(id)).filter(Boolean);
}

export function hasPosition(item) {
  return item && typeof item.latitude === 'number' && typeof item.longitude === 'number';
}
