// Every German text the page shows, by the part of the page that shows it. The other modules
// hold no user text of their own: they take labels and sentences from here.

import { fmt, fmtDistance, fmtDuration, plural } from './format.js';

/** The status line of the selection (selection.js). */
export const SELECTION_TEXTS = {
  loading: 'Auswahl wird geladen …',
  /** `saved`: when the server last stored it (savedAtLabel), or ''. */
  onServer: (saved) => (saved
    ? `Auswahl wird in route-selection.json gespeichert · zuletzt ${saved}`
    : 'Auswahl wird in route-selection.json gespeichert'),
  localOnly: (found) => {
    const lead = 'Kein lokaler Server erreichbar: Die Auswahl wird nur in diesem Browser gespeichert';
    return found ? `${lead} (gespeicherte Auswahl geladen).` : `${lead}.`;
  },
  savedLocally: (clock) => `Nur in diesem Browser gespeichert (${clock} Uhr) – kein lokaler Server erreichbar.`,
  localFailed: 'Die Auswahl kann in diesem Browser nicht gespeichert werden.',
  saving: 'Auswahl wird gespeichert …',
  httpStatus: (status) => `HTTP ${status}`,
  serverSilent: 'Der lokale Server antwortet nicht',
  // The server's messages are whole sentences; the status line adds its own full stop.
  saveFailed: (failure, keptLocally) => `Speichern fehlgeschlagen: ${failure.replace(/\.+$/, '')}.`
    + `${keptLocally ? ' Die Auswahl bleibt vorerst in diesem Browser erhalten.' : ''}`,
  savedOnServer: (clock) => `Gespeichert um ${clock} Uhr in route-selection.json`,
};

/** The page as a whole (page.js, main.js). */
export const PAGE_TEXTS = {
  dataMissing: 'Die Analysedaten der Seite fehlen oder sind beschädigt.',
  /** The selection bar's summary; counts of proposals and of the shoot's images. */
  summary: ({ total, active, singles, inTour, allImages }) => {
    if (total === 0) {
      return `Keine Vorschläge gefunden – von ${plural(allImages, 'Bild', 'Bildern')} gelangt keines in den Rundgang.`;
    }
    const parts = [active === total
      ? (total === 1 ? 'Der Vorschlag ist ausgewählt' : `Alle ${fmt(total)} Vorschläge ausgewählt`)
      : `${fmt(active)} von ${plural(total, 'Vorschlag', 'Vorschlägen')} ausgewählt`];
    if (singles) parts.push(`${plural(singles, 'Einzelbild', 'Einzelbilder')} ausgegraut`);
    const verb = inTour === 1 ? 'kommt' : 'kommen';
    return `${parts.join(', ')} – ${fmt(inTour)} von ${plural(allImages, 'Bild', 'Bildern')} ${verb} in den Rundgang.`;
  },
};

/** The proposal sections, their cards and thumbnails (cards.js). */
export const CARD_TEXTS = {
  none: 'Keine Vorschläge gefunden. Ein Aufnahmeort braucht mindestens zwei unterschiedliche Blickwinkel, ein Zeitraffer mindestens zehn gleichartige Bilder mit regelmäßigem Intervall.',
  session: (number) => `Aufnahmeabschnitt ${number}`,
  locations: (count) => plural(count, 'Aufnahmeort', 'Aufnahmeorte'),
  timelapses: (count) => plural(count, 'Zeitraffer', 'Zeitraffer'),
  /** The heading of a kind's group within a session. */
  kinds: { location: 'Aufnahmeorte', timelapse: 'Zeitraffer' },
  kindHeading: (label, count) => `${label} (${count})`,
  images: (count) => plural(count, 'Bild', 'Bilder'),
  interval: (seconds) => `Intervall ${fmt(seconds, 1)} s`,
  badgeGif: 'GIF',
  badgeFrames: 'Einzelbilder',
  badgeFade: 'Überblendung',
  noThumbnail: 'Kein Vorschaubild',
  // The open button is named by what it shows, so that its name starts with its visible label:
  // "Groß ansehen", the proposal's title (for screen readers only) and the badge.
  open: 'Groß ansehen',
  openTitle: (title) => `: ${title}, `,
  thumbList: (title) => `Bilder von ${title}`,
  showAll: (count) => `Alle ${fmt(count)} Bilder zeigen`,
  toggle: (disabled) => (disabled ? 'Wieder verwenden' : 'Vorschlag ausgrauen'),
  toggleName: (label, title) => `${label}: ${title}`,
  disabledState: 'Ausgegraut',
  thumbOpen: (name) => `${name} groß ansehen`,
  thumbToggle: (name) => `${name} ausgrauen`,
  thumbToggleTitle: (disabled) => (disabled ? 'Bild wieder verwenden' : 'Bild ausgrauen'),
};

/** The large preview and its player (preview.js). */
export const PREVIEW_TEXTS = {
  proposalToggle: (disabled) => (disabled ? 'Vorschlag wieder verwenden' : 'Vorschlag ausgrauen'),
  imageToggle: (disabled) => (disabled ? 'Bild wieder verwenden' : 'Dieses Bild ausgrauen'),
  modeToggle: (framesShown) => (framesShown ? 'GIF ansehen' : 'Einzelbilder ansehen'),
  controls: 'Bildfolge steuern',
  session: (number) => `Abschnitt ${number}`,
  untitled: 'Vorschau',
  gifLoading: 'Zeitraffer wird geladen …',
  gifLoaded: 'Zeitraffer geladen',
  gifAlt: (title) => `${title}: Zeitraffer als animiertes GIF`,
  frames: (count) => plural(count, 'Bild', 'Bilder'),
  interval: (seconds) => `Aufnahmeintervall ${fmt(seconds, 1)} s`,
  fps: (fps) => `${fmt(fps, fps % 1 ? 1 : 0)} Bilder pro Sekunde`,
  gifFailed: 'Das Zeitraffer-GIF konnte nicht geladen werden. Mit „Einzelbilder ansehen“ lassen sich die Bilder einzeln zeigen.',
  noImages: 'Für diesen Vorschlag gibt es keine Bilder.',
  preparing: (done, total) => `Vorschau wird vorbereitet … ${done} von ${total} Bildern geladen`,
  frameAlt: (name, time) => `${name}, aufgenommen ${time}`,
  previewsFailed: 'Die großen Vorschauen konnten nicht geladen werden.',
  previewsMissing: (missing) => `${plural(missing, 'Vorschau fehlt', 'Vorschauen fehlen')} und ${missing === 1 ? 'wird' : 'werden'} übersprungen.`,
  play: (playing) => (playing ? 'Pause' : 'Abspielen'),
  playName: (playing) => (playing ? 'Pause der Bildfolge' : 'Abspielen der Bildfolge'),
  position: (at, count) => `Bild ${at} von ${count}`,
  imageDisabled: 'ausgegraut',
};

/** The orderings, their details, the map or sketch and its markers (map.js, route-details.js). */
export const MAP_TEXTS = {
  // The recommended ordering is marked in the list, unless its title already says so.
  option: (title, recommended) => (recommended && !/empfohlen/i.test(title) ? `${title} (empfohlen)` : title),
  noOrdering: 'Keine Reihenfolge vorhanden',
  facts: (ordering) => [
    plural(ordering.stationCount ?? ordering.stationOrder.length, 'Aufnahmepunkt', 'Aufnahmepunkte'),
    plural(ordering.imageCount ?? 0, 'Bild', 'Bilder'),
    ordering.measuredLinks
      ? `${fmtDistance(ordering.distanceMeters)} Weg (${plural(ordering.measuredLinks, 'gemessene Verbindung', 'gemessene Verbindungen')})`
      : 'Keine GPS-Wegstrecke',
    `Aufnahmedauer ${fmtDuration(ordering.timeSpanSeconds)}`,
    `Verbindungssicherheit ${fmt((ordering.confidence ?? 0) * 100)} %`,
    plural(ordering.uncertainLinks ?? 0, 'unsicherer Übergang', 'unsichere Übergänge'),
    plural(ordering.sessionBreaks ?? 0, 'Abschnittswechsel', 'Abschnittswechsel'),
  ],
  segment: (number) => `Abschnitt ${number}: `,
  uncertainLink: (row) => `${row.from} → ${row.to}: ${fmtDuration(row.timeDeltaSeconds)}${typeof row.distanceMeters === 'number' ? `, ${fmtDistance(row.distanceMeters)}` : ''}, Sicherheit ${fmt(row.confidence * 100)} %`,
  legend: 'Legende der Verbindungen',
  /** By a connection's confidence label as the analysis names it. */
  legendLines: { hoch: 'sichere Verbindung', mittel: 'mittlere Sicherheit', 'prüfen': 'bitte prüfen' },
  floorplanToggle: ' Grundriss einblenden',
  details: 'Abschnitte und unsichere Übergänge',
  uncertainLead: 'Übergänge mit geringer Sicherheit:',
  noUncertain: 'Keine unsicheren Übergänge innerhalb der Abschnitte.',
  markerParts: (number, key, time, session, images) => [`${number}. ${key}`, time,
    `Abschnitt ${session}`, plural(images, 'Bild', 'Bilder')],
  outside: (meters) => (Number.isFinite(meters)
    ? `außerhalb des Ausschnitts, ${fmtDistance(meters)} vom nächsten Aufnahmepunkt`
    : 'außerhalb des Ausschnitts'),
  openProposal: (text, title) => `${text} – ${title || 'Vorschlag'} öffnen`,
  showAllStations: (text) => `${text} – alle Aufnahmepunkte zeigen`,
  sketch: 'Relative Skizze ohne GPS: Die Punkte stehen in Rundgangsreihenfolge, Abstände sind nicht maßstäblich.',
  withoutGps: (count) => `${plural(count, 'Aufnahmepunkt ohne GPS ist', 'Aufnahmepunkte ohne GPS sind')} nicht eingezeichnet.`,
  /** Stations left outside the view; `suspects` of them look like GPS outliers. */
  outsideView: (outside, suspects) => {
    const lead = outside === 1
      ? '1 weit entfernter Aufnahmepunkt liegt außerhalb des Ausschnitts und wird am Kartenrand gezeigt'
      : `${fmt(outside)} weit entfernte Aufnahmepunkte liegen außerhalb des Ausschnitts und werden am Kartenrand gezeigt`;
    let why = '';
    if (suspects === outside) why = ' (vermutlich GPS-Ausreißer)';
    else if (suspects) why = ` (darunter ${plural(suspects, 'vermutlicher GPS-Ausreißer', 'vermutliche GPS-Ausreißer')})`;
    return `${lead}${why}.`;
  },
  tilesFailed: 'Kartenkacheln nicht erreichbar – Marker und Linien werden ohne Hintergrund gezeigt.',
  viewToggle: (showAll) => (showAll ? 'Ausschnitt auf den Hauptbereich' : 'Alle Aufnahmepunkte zeigen'),
};
