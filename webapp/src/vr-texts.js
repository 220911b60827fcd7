// Texts of the tour in a headset: the control that enters it, what the headset shows and the
// notices. One place for all of them, beside the viewer's other texts (texts.js).
export const VR_TEXTS = {
  enter: 'In VR ansehen',
  progress: (at, count) => `Punkt ${at} von ${count}`,
  hint: 'Auf einen Pfeil zeigen und auswählen · A/X: Weiter · B/Y: Zurück',
  gazeHint: 'Einen Pfeil kurz ansehen, um dorthin zu gehen',
  play: 'Zeitraffer abspielen',
  stop: 'Zeitraffer anhalten',
  failedScene: (name) => `Das Panorama „${name}“ konnte nicht geladen werden.`,
  refused: 'Die VR-Ansicht konnte nicht gestartet werden. Ist die Brille verbunden und bereit?',
  ended: 'Die VR-Ansicht wurde beendet.',
};
