// The language of the tour: English when the browser prefers it to German, else German; the
// visitor's own choice is remembered in this browser (like the progress) and wins. Changing it
// changes the texts at once (texts.js), <html lang> and everything that listens here.
import { LANGUAGES, useTexts } from './texts.js';

const STORAGE_KEY = 'kalvo-rundgang:sprache';
const listeners = new Set();

/**
 * The language to open with: a remembered choice of ours, else the first of the browser's
 * languages (`navigator.languages`, most preferred first) that the tour speaks, else German.
 */
export function preferredLanguage(languages, stored = null) {
  if (LANGUAGES.includes(stored)) return stored;
  for (const tag of languages || []) {
    const primary = String(tag).toLowerCase().split('-')[0];
    if (LANGUAGES.includes(primary)) return primary;
  }
  return 'de';
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function remembered() {
  try {
    return storage()?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

let current = 'de';

/** The language in use. */
export const language = () => current;

function apply(lang) {
  current = useTexts(lang);
  document.documentElement.lang = current;
  return current;
}

/** Chooses the language at start, before anything is drawn. */
export function startLanguage() {
  return apply(preferredLanguage(navigator.languages || [navigator.language], remembered()));
}

/** The visitor's choice: applied at once, remembered, told to every listener. */
export function setLanguage(lang) {
  if (!LANGUAGES.includes(lang) || lang === current) return;
  apply(lang);
  try {
    storage()?.setItem(STORAGE_KEY, lang);
  } catch {
    // storage refused: the choice holds for this visit
  }
  for (const listener of listeners) listener(current);
}

/** Calls `listener(language)` after every change of language. */
export function onLanguage(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
