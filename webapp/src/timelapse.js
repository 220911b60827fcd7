// Which capture points are a timelapse: at least ten pictures of one spot and one view, taken at
// a regular pace (the analysis' own rule). A capture point that says so itself decides.
export const TIMELAPSE_MIN_FRAMES = 10;
const INTERVAL_RATIO = 1.5;
const HEADING_TOLERANCE = 15;

function seconds(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})/.exec(value || '');
  if (!m) return null;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000;
}

const headingGap = (a, b) => {
  const d = Math.abs(a - b) % 360;
  return Math.min(d, 360 - d);
};

/** The frames (scene ids in capture order) of a timelapse capture point, else null. */
export function timelapseFrames(tour, station) {
  if (!station) return null;
  if (typeof station.timelapse === 'boolean') return station.timelapse ? station.sceneIds : null;
  const scenes = station.sceneIds.map((id) => tour.sceneById.get(id)).filter(Boolean);
  if (scenes.length < TIMELAPSE_MIN_FRAMES) return null;
  const times = scenes.map((s) => seconds(s.capturedAt));
  if (times.some((t) => t === null)) return null;
  const intervals = times.slice(1).map((t, i) => t - times[i]);
  if (intervals.some((d) => d <= 0)) return null;
  if (Math.max(...intervals) / Math.min(...intervals) > INTERVAL_RATIO + 1e-9) return null;
  const headings = scenes.map((s) => s.gps?.heading).filter((h) => h !== null && h !== undefined);
  if (headings.some((h) => headingGap(h, headings[0]) > HEADING_TOLERANCE)) return null;
  return scenes.map((s) => s.id);
}
