// The page's German forms of numbers, counts, times, distances and durations. Pure: no page,
// no element; a value that is not a number shows as "–".

const numberFormats = new Map();

/** `value` with exactly `digits` decimals in German notation ("1.234,5"). */
export function fmt(value, digits = 0) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '–';
  if (!numberFormats.has(digits)) {
    numberFormats.set(digits, new Intl.NumberFormat('de-DE', {
      minimumFractionDigits: digits, maximumFractionDigits: digits,
    }));
  }
  return numberFormats.get(digits).format(value);
}

/** "1 Bild", "3 Bilder": the count and the word for one or for many. */
export function plural(count, one, many) {
  return `${fmt(count)} ${count === 1 ? one : many}`;
}

/** "HH:MM:SS" of an ISO local time, or '' when the text is too short to hold one. */
export function timeOf(text) {
  return typeof text === 'string' && text.length >= 19 ? text.slice(11, 19) : '';
}

export function fmtDistance(meters) {
  if (typeof meters !== 'number') return '–';
  return meters >= 1000 ? `${fmt(meters / 1000, 2)} km` : `${fmt(meters)} m`;
}

/** "42 s", "3 min 5 s", "2 h 10 min", rounded to whole seconds. */
export function fmtDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '–';
  const total = Math.round(seconds);
  if (total < 60) return `${total} s`;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (hours === 0) return `${minutes} min ${total % 60} s`;
  return `${hours} h ${minutes} min`;
}

/** "Sonntag, 21.01.2024" for the date "2024-01-21" and its label; other dates as given. */
export function weekdayLabel(date, fallback) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date || '');
  if (!match) return fallback || date || '';
  const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  const weekday = new Intl.DateTimeFormat('de-DE', { weekday: 'long' }).format(day);
  return `${weekday}, ${fallback || date}`;
}

/** The local time now, "HH:MM:SS". */
export function clockNow() {
  return new Intl.DateTimeFormat('de-DE', {
    hour: '2-digit', minute: '2-digit', second: '2-digit',
  }).format(new Date());
}

/** "21.01.2024, 14:03 Uhr" of an ISO time stamp, or '' when there is none. */
export function savedAtLabel(updatedAt) {
  if (typeof updatedAt !== 'string' || updatedAt.length < 19) return '';
  const date = updatedAt.slice(0, 10).split('-').reverse().join('.');
  return `${date}, ${updatedAt.slice(11, 16)} Uhr`;
}
