// Large proposal reports made from a real one: the page, script and images of a report of the
// real program, with its data block replaced by a shoot of any size built from the real
// records (the thumbnails of the real photos are reused, so every card shows an image).
import fs from 'node:fs';
import path from 'node:path';

/**
 * Report data of `photos` photos (or of `proposals` proposals, whichever comes first) in the
 * form of `base` (a report's data document): per place of 3 photos one location proposal, every
 * tenth place a timelapse of 12 photos, 25 proposals per session and 4 sessions per day.
 */
export function bigReportData(base, { photos = Infinity, proposals = Infinity }) {
  const templates = base.stations.flatMap((station) => station.images);
  const location = base.proposals.find((p) => p.kind === 'location');
  const timelapse = base.proposals.find((p) => p.kind === 'timelapse');
  const data = structuredClone(base);
  data.stations = [];
  data.proposals = [];
  data.dateSections = [];
  let photo = 0;
  let start = Date.UTC(2024, 0, 21, 8, 0, 0);
  const pad = (n, width) => String(n).padStart(width, '0');
  const stamp = (ms) => new Date(ms).toISOString().slice(0, 23);
  const counts = { location: 0, timelapse: 0 };
  let section = null;
  while (photo < photos && data.proposals.length < proposals) {
    const n = data.proposals.length;
    const kind = n % 10 === 9 ? 'timelapse' : 'location';
    const size = kind === 'timelapse' ? 12 : 3;
    const key = `punkt-${pad(n + 1, 5)}`;
    const images = Array.from({ length: size }, (_, k) => {
      const template = templates[(photo + k) % templates.length];
      const number = pad(photo + k + 1, 6);
      return {
        ...template,
        sceneId: `r${number}`, file: `R${number}.JPG`, relativePath: `R${number}.JPG`,
        capturedAt: stamp(start + k * 15_000),
        latitude: 48.137 + (n % 50) * 0.0002, longitude: 11.576 + Math.floor(n / 50) * 0.0002,
      };
    });
    photo += size;
    const sectionIndex = Math.floor(n / 25);
    const day = Math.floor(sectionIndex / 4);
    const date = new Date(Date.UTC(2024, 0, 21 + day)).toISOString().slice(0, 10);
    const dateLabel = date.split('-').reverse().join('.');
    if (!section || section.index !== sectionIndex) {
      section = {
        index: sectionIndex,
        row: {
          id: `${date}-abschnitt-${pad(sectionIndex % 4 + 1, 3)}`, date, dateLabel,
          session: sectionIndex % 4 + 1, capturedStart: stamp(start), capturedEnd: stamp(start),
          proposalIds: [], locationCount: 0, timelapseCount: 0,
        },
      };
      data.dateSections.push(section.row);
    }
    counts[kind] += 1;
    const template = kind === 'timelapse' ? timelapse : location;
    const id = `${kind === 'timelapse' ? 'zeitraffer' : 'aufnahmeort'}-${key}-01`;
    const proposal = {
      ...template,
      id, stationKey: key, number: counts[kind],
      title: `${kind === 'timelapse' ? 'Zeitraffer' : 'Aufnahmeort'} ${pad(counts[kind], 3)}`,
      date, dateLabel, session: section.row.session,
      capturedStart: images[0].capturedAt, capturedEnd: images[size - 1].capturedAt,
      imageCount: size, sceneIds: images.map((image) => image.sceneId),
    };
    if (kind === 'location') proposal.images = images;
    else proposal.asset = template.asset;
    data.proposals.push(proposal);
    section.row.proposalIds.push(id);
    section.row[kind === 'timelapse' ? 'timelapseCount' : 'locationCount'] += 1;
    section.row.capturedEnd = proposal.capturedEnd;
    data.stations.push({
      ...base.stations[0], key, chronologicalIndex: n + 1,
      sceneIds: proposal.sceneIds, files: images.map((image) => image.file), images,
      imageCount: size, capturedStart: proposal.capturedStart, capturedEnd: proposal.capturedEnd,
      latitude: images[0].latitude, longitude: images[0].longitude, session: section.row.session,
      thumbnail: images[0].thumbnail,
      timelapses: kind === 'timelapse' ? [proposal] : [], proposalIds: [id],
    });
    start += size * 15_000 + 60_000;
  }
  const stationOrder = data.stations.map((station) => station.key);
  data.orderings = base.orderings.map((ordering) => ({
    ...ordering, stationOrder, stationCount: stationOrder.length, imageCount: photo,
    connections: [], segments: [{ number: 1, stationOrder }],
  }));
  data.stats = {
    ...base.stats, images: photo, stations: data.stations.length,
    proposals: data.proposals.length, locationProposals: counts.location,
    timelapseProposals: counts.timelapse, proposalImages: photo, unqualifiedImages: 0,
  };
  data.selection = { schemaVersion: 1, disabledProposals: [], disabledImages: [], updatedAt: null };
  return data;
}

/**
 * Writes `name` into the report folder `dir`: its "index.html" with the data block holding
 * `data` (compact, "</" written as "<\/" as the program writes it). Returns the file's path.
 */
export function writeReportPage(dir, data, name) {
  const page = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  const open = page.indexOf('<script id="route-data"');
  const bodyStart = page.indexOf('>', open) + 1;
  const bodyEnd = page.indexOf('</script>', bodyStart);
  const block = JSON.stringify(data).replaceAll('</', '<\\/');
  const file = path.join(dir, name);
  fs.writeFileSync(file, page.slice(0, bodyStart) + block + page.slice(bodyEnd));
  return file;
}
