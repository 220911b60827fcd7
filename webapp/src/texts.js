// Every text the tour shows of its own, in German; English beside it in texts-en.js. `T` and
// `VIEWER_LANG` are the texts of the language in use: modules read them when they draw, and
// useTexts() changes them in place. Texts from the tour's document (titles, descriptions, floor
// names) are not here: they stay as the photographer wrote them.
import { EN, EN_VIEWER } from './texts-en.js';

export const LANGUAGES = ['de', 'en'];

/** Number and date forms of each language. */
export const LOCALES = { de: 'de-DE', en: 'en-GB' };

const MONTHS_DE = ['Januar', 'Februar', 'März', 'April', 'Mai', 'Juni', 'Juli', 'August',
  'September', 'Oktober', 'November', 'Dezember'];

// The panorama viewer and its plugins (keys as the viewer library names them).
const DE_VIEWER = {
  zoom: 'Zoom',
  zoomOut: 'Verkleinern',
  zoomIn: 'Vergrößern',
  moveUp: 'Nach oben sehen',
  moveDown: 'Nach unten sehen',
  moveLeft: 'Nach links sehen',
  moveRight: 'Nach rechts sehen',
  description: 'Beschreibung',
  download: 'Herunterladen',
  fullscreen: 'Vollbild',
  loading: 'Lädt …',
  menu: 'Menü',
  close: 'Schließen',
  twoFingers: 'Mit zwei Fingern bewegen',
  ctrlZoom: 'Zum Zoomen Strg gedrückt halten und scrollen',
  loadError: 'Das Panorama konnte nicht geladen werden.',
  webglError: 'Ihr Browser unterstützt kein WebGL.',
  // plugins
  autorotate: 'Automatisch drehen',
  gallery: 'Übersicht aller Szenen',
  gyroscope: 'Bewegungssensor',
  markers: 'Markierungen',
  markersList: 'Liste der Markierungen',
  map: 'Grundriss',
  mapMaximize: 'Grundriss vergrößern',
  mapMinimize: 'Grundriss verkleinern',
  mapNorth: 'Nach Norden drehen',
  mapReset: 'Grundriss zurücksetzen',
  // own buttons
  info: 'Über diesen Rundgang',
};

const DE = {
  // ---------------------------------------------------------------- page and messages
  defaultTitle: 'Virtueller 360-Grad-Rundgang',
  viewerLabel: '360-Grad-Ansicht',
  startLoading: 'Rundgang wird geladen …',
  serverAnswer: (status) => `Antwort des Servers: ${status}`,
  messages: {
    missing: {
      title: 'Die Rundgangsdaten fehlen',
      text: (file) => `Neben dieser Seite liegt keine Datei <code>${file}</code>. Bitte erzeugen Sie den `
        + 'Rundgang neu oder öffnen Sie den vollständigen Ordner der Website.',
    },
    unreadable: {
      title: 'Die Rundgangsdaten konnten nicht geladen werden',
      text: (file, program) => `Die Datei <code>${file}</code> ließ sich nicht laden. Läuft der lokale Server noch? `
        + 'Starten Sie den Rundgang sonst erneut mit <code>RUNDGANG_STARTEN.bat</code> (Windows), '
        + '<code>rundgang-starten.sh</code> (Linux, macOS) oder '
        + `<code>${program} serve --site &lt;Ordner der Website&gt;</code>.`,
    },
    invalid: { title: 'Die Rundgangsdaten sind ungültig', text: () => '' },
    webgl: {
      title: 'Dieser Browser kann keine 360-Grad-Ansicht darstellen',
      text: () => 'Für den Rundgang wird WebGL benötigt, das hier nicht verfügbar ist. Bitte aktivieren Sie '
        + 'die Hardwarebeschleunigung in den Browsereinstellungen oder öffnen Sie den Rundgang in '
        + 'einem aktuellen Browser.',
    },
    fault: {
      title: 'Der Rundgang konnte nicht angezeigt werden',
      text: () => 'Beim Aufbau der Ansicht ist ein Fehler aufgetreten. Bitte laden Sie die Seite neu; '
        + 'hilft das nicht, erzeugen Sie den Rundgang neu.',
    },
    panorama: {
      title: 'Das erste Panorama konnte nicht geladen werden',
      text: () => 'Die Bilddatei des Startpunkts fehlt oder ist beschädigt. Bitte erzeugen Sie den '
        + 'Rundgang neu.',
    },
  },
  // The tour data's faults, by the kind model.js gives them.
  dataErrors: {
    damaged: 'Die Rundgangsdaten sind beschädigt und können nicht gelesen werden.',
    notObject: 'Die Rundgangsdaten sind ungültig: Sie enthalten kein Objekt.',
    noScenes: 'Die Rundgangsdaten sind ungültig: Sie enthalten keine Szenen.',
    noPublic: 'Der Rundgang enthält keine öffentlich sichtbare Szene.',
  },

  // ---------------------------------------------------------------- the program's own titles
  // Titles and notes that the program itself writes into an automatic tour, told in the
  // language in use (see localizeTour in model.js).
  stationTitle: (number) => `Aufnahmepunkt ${number}`,
  stationDetailMany: (count, first, last) => `${count} Perspektiven von ${first} bis ${last}`,
  stationDetailOne: (file) => `Panorama ${file}`,

  // ---------------------------------------------------------------- walk and controls
  next: 'Weiter',
  back: 'Zurück',
  spot: (number) => `Standort ${number}`,
  perspectiveNumber: (number) => `Perspektive ${number}`,
  perspective: (at, count) => `Perspektive ${at} von ${count}`,
  perspectiveLabel: 'Perspektive',
  perspectives: 'Perspektiven',
  perspectiveCount: (count) => `${count} Perspektiven`,
  floors: 'Ebenen',
  floorNamed: (title) => `Ebene ${title}`,
  playTimelapse: 'Als Zeitraffer abspielen',
  stopTimelapse: 'Zeitraffer anhalten',
  panoramaFailed: (name) => `Das Panorama „${name}“ konnte nicht geladen werden. Sie bleiben an der bisherigen Stelle.`,
  retry: 'Erneut versuchen',
  close: 'Schließen',
  unknownScene: (id) => `Die Szene „${id}“ gehört nicht zu diesem Rundgang.`,

  // ---------------------------------------------------------------- caption and description
  factStation: 'Aufnahmepunkt',
  factStationValue: (title, number, count) => `${title} (${number} von ${count})`,
  factPerspective: 'Perspektive',
  factPerspectiveValue: (at, count) => `${at} von ${count}`,
  factFloor: 'Ebene',
  factTaken: 'Aufgenommen',
  factHeading: 'Kamerarichtung',
  factHeadingValue: (degrees) => `${degrees}° (Kompass)`,
  months: MONTHS_DE,
  date: (day, month, year) => `${day}. ${month} ${year}`,
  dateTime: (date, hour, minute) => `${date}, ${hour}:${minute} Uhr`,

  // ---------------------------------------------------------------- overview of all scenes
  galleryTitle: 'Alle Szenen',

  // ---------------------------------------------------------------- info panel
  movingTitle: 'So bewegen Sie sich',
  movingTouch: [
    ['Wischen', 'umsehen'],
    ['Mit zwei Fingern auseinander- oder zusammenziehen', 'zoomen'],
    ['„Weiter“ und „Zurück“ antippen', 'zum nächsten oder vorigen Standort gehen'],
    ['Pfeile am Boden antippen', 'in ihre Richtung weitergehen'],
    ['Übersicht in der unteren Leiste', 'eine Szene direkt wählen'],
  ],
  movingDesktop: [
    ['Ziehen oder Pfeiltasten', 'umsehen'],
    ['Mausrad, + und −', 'zoomen'],
    ['„Weiter“ / „Zurück“, Bild ↓ / Bild ↑', 'zum nächsten oder vorigen Standort gehen'],
    ['Pfeile am Boden', 'in ihre Richtung weitergehen'],
    ['Übersicht in der unteren Leiste', 'eine Szene direkt wählen'],
  ],
  shareTitle: 'Diese Ansicht teilen',
  copyLink: 'Link kopieren',
  linkCopied: 'Link kopiert.',
  linkShown: (address) => `Link: ${address}`,
  languageTitle: 'Sprache',
  embedTitle: 'Einbetten',
  embedLead: 'Diesen Code in die eigene Seite einfügen, um den Rundgang dort zu zeigen:',
  embedCode: 'Code zum Einbetten',
  copyCode: 'Code kopieren',
  codeCopied: 'Code kopiert.',
  codeShown: 'Bitte den Code oben markieren und kopieren.',

  // ---------------------------------------------------------------- motion sensors
  motionOn: 'Bewegungssensor einschalten',
  motionOff: 'Bewegungssensor ausschalten',
  motionRefused: 'Der Zugriff auf die Bewegungssensoren wurde nicht erlaubt. Sie können die Ansicht weiter mit dem Finger drehen.',
  motionUnavailable: 'Die Bewegungssensoren dieses Geräts lassen sich nicht nutzen. Sie können die Ansicht weiter mit dem Finger drehen.',

  // ---------------------------------------------------------------- links in words
  turns: {
    straight: 'geradeaus', halfRight: 'halb rechts', halfLeft: 'halb links', right: 'rechts',
    left: 'links', sharpRight: 'scharf rechts', sharpLeft: 'scharf links', back: 'zurück',
  },
  compass: ['nach Norden', 'nach Nordosten', 'nach Osten', 'nach Südosten', 'nach Süden',
    'nach Südwesten', 'nach Westen', 'nach Nordwesten'],
  about: (meters) => `etwa ${meters} m`,

  // ---------------------------------------------------------------- the tour's own views
  progress: (at, count) => `Punkt ${at} von ${count}`,
  announce: (title, parts) => [title, ...parts].join(', '),
  visited: 'besucht',
  tools: 'Ansichten',
  textButton: 'Als Text',
  sketchButton: 'Skizze',
  walkButton: 'Rundgang abspielen',
  walkStop: 'Rundgang anhalten',
  compareButton: 'Vorher/Nachher',
  resumeLead: (title) => `Sie waren zuletzt bei ${title}.`,
  resumeButton: 'Weiter, wo Sie aufgehört haben',
  resumeClose: 'Hinweis schließen',
  walkStarted: 'Der Rundgang läuft von selbst. Eine Taste oder Berührung hält ihn an.',
  walkEnded: 'Der Rundgang ist am Ende angekommen.',
  walkStopped: 'Der Rundgang wurde angehalten.',
  textTitle: 'Rundgang als Text',
  textClose: 'Zur 360-Grad-Ansicht',
  textLead: (scenes, points) => `${formatNumber(scenes)} ${scenes === 1 ? 'Ansicht' : 'Ansichten'} an `
    + `${formatNumber(points)} ${points === 1 ? 'Aufnahmepunkt' : 'Aufnahmepunkten'}, in der Reihenfolge des Rundgangs.`,
  textNoWebgl: 'Dieser Browser kann keine 360-Grad-Ansicht darstellen, weil WebGL hier nicht '
    + 'verfügbar ist. Den Rundgang sehen Sie deshalb als Text. Für die Rundumsicht aktivieren Sie '
    + 'die Hardwarebeschleunigung in den Browsereinstellungen oder öffnen den Rundgang in einem '
    + 'aktuellen Browser.',
  textOpenPanorama: 'In der 360-Grad-Ansicht öffnen',
  textPanoramaFile: 'Panorama als Bild öffnen',
  textCurrent: 'aktuelle Ansicht',
  textFloor: 'Ebene',
  textTime: 'Aufnahme',
  textLinks: 'Wege',
  textNoLinks: 'Von hier führt kein Weg weiter.',
  sketchTitle: (floor) => (floor ? `Skizze der Aufnahmepunkte · ${floor}` : 'Skizze der Aufnahmepunkte'),
  sketchNote: 'Aus den GPS-Positionen gezeichnet, nicht vermessen.',
  sketchClose: 'Skizze schließen',
  sketchNorth: 'Norden',
  // The name starts with the number the point shows.
  sketchPoint: (number, title, visited, current) => `${number}: ${title}${current ? ', Sie sind hier' : visited ? ', besucht' : ''}`,
  sketchScale: (meters) => `${meters} m`,
  compareTitle: 'Vorher und nachher an derselben Stelle',
  compareClose: 'Vergleich schließen',
  compareBefore: 'Vorher',
  compareAfter: 'Nachher',
  compareDivider: 'Trennlinie zwischen vorher und nachher',
  compareValue: (percent) => `${percent} Prozent vorher sichtbar`,
  compareLoading: 'Bilder werden geladen …',
  compareFailed: 'Die Bilder für den Vergleich konnten nicht geladen werden.',
  // The tour in a headset: its control, what the headset shows, its notices.
  vr: {
    enter: 'In VR ansehen',
    progress: (at, count) => `Punkt ${at} von ${count}`,
    hint: 'Auf einen Pfeil zeigen und auswählen · A/X: Weiter · B/Y: Zurück',
    gazeHint: 'Einen Pfeil kurz ansehen, um dorthin zu gehen',
    play: 'Zeitraffer abspielen',
    stop: 'Zeitraffer anhalten',
    failedScene: (name) => `Das Panorama „${name}“ konnte nicht geladen werden.`,
    refused: 'Die VR-Ansicht konnte nicht gestartet werden. Ist die Brille verbunden und bereit?',
    ended: 'Die VR-Ansicht wurde beendet.',
  },
};

const DICTIONARIES = { de: [DE, DE_VIEWER], en: [EN, EN_VIEWER] };

/** The texts of the language in use (German until useTexts says otherwise). */
export const T = { ...DE, language: 'de', locale: LOCALES.de };
/** The viewer library's texts of the language in use. */
export const VIEWER_LANG = { ...DE_VIEWER };
/** The tour's own views read their texts here (the same object as T). */
export const FEATURE_TEXTS = T;

/** The German texts themselves, for checks that no German is left where English is shown. */
export const GERMAN = { texts: DE, viewer: DE_VIEWER };

/** Makes `language` ("de" or "en") the language of T and VIEWER_LANG. */
export function useTexts(language) {
  const lang = LANGUAGES.includes(language) ? language : 'de';
  const [texts, viewer] = DICTIONARIES[lang];
  Object.assign(T, texts, { language: lang, locale: LOCALES[lang] });
  Object.assign(VIEWER_LANG, viewer);
  return lang;
}

/** A whole number as the language in use writes it ("1.234" or "1,234"). */
export function formatNumber(value, digits = 0) {
  return Number(value).toLocaleString(T.locale, { minimumFractionDigits: digits, maximumFractionDigits: digits });
}
