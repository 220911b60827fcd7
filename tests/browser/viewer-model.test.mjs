// The viewer's reading of tour-data.json, outside the browser: visibility, safe addresses,
// links through hidden scenes, bearings, dates and the address fragment.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { preferredLanguage } from '../../webapp/src/i18n.js';
import {
  TourDataError, buildTour, formatDate, formatFragment, isPublicScene, linkDirection, localizeTour,
  parseFragment, parseTourData, siteUrl,
} from '../../webapp/src/model.js';
import { useTexts } from '../../webapp/src/texts.js';
import { ORIGIN, chain, offset } from './viewer-fixtures.mjs';

const scene = (id, station, extra = {}) => ({ id, file: `${id.toUpperCase()}.JPG`, station, ...extra });

describe('tour data in the viewer', () => {
  it('decides visibility as the tour data defines it', () => {
    const cases = [
      [{ isPublic: false }, false], [{ isPublic: null }, false], [{ isPublic: 0 }, false],
      [{ isPublic: '' }, false], [{ isPublic: [] }, false], [{ isPublic: {} }, false],
      [{ isPublic: true }, true], [{ isPublic: 'false' }, true], [{ isPublic: '0' }, true],
      [{ isPublic: [0] }, true], [{ isPublic: { a: 1 } }, true],
      [{ isPublic: true, access: 'private' }, true], [{ isPublic: 0, access: 'public' }, false],
      [{ access: 'private' }, false], [{ access: 'public' }, true], [{}, true],
    ];
    for (const [row, expected] of cases) assert.equal(isPublicScene(row), expected, JSON.stringify(row));
  });

  it('turns document paths into page addresses only when they stay inside the site', () => {
    const cases = [
      ['panoramas/R0010001.JPG', 'panoramas/R0010001.JPG'],
      ['panoramas\\Haus am See #2.jpg', 'panoramas/Haus%20am%20See%20%232.jpg'],
      ['./assets//plan.png', 'assets/plan.png'],
      ['Küche?.jpg', 'K%C3%BCche%3F.jpg'],
      ['../geheim.jpg', null], ['panoramas/../../x.jpg', null], ['/etc/passwd', null],
      ['\\\\server\\share\\x.jpg', null], ['C:\\Fotos\\x.jpg', null], ['https://example.org/x.jpg', null],
      ['javascript:alert(1)', null], ['', null], ['./', null], [42, null],
    ];
    for (const [value, expected] of cases) assert.equal(siteUrl(value), expected, String(value));
  });

  it('links public scenes along the chain, through private scenes and other perspectives', () => {
    const doc = {
      version: 2,
      startScene: 'b',
      scenes: chain([
        scene('a', 'p1', { asset: 'panoramas/A.JPG' }),
        scene('b', 'p2', { isPublic: false, encryptedAsset: 'enc/b.bin' }),
        scene('c1', 'p3'), scene('c2', 'p3'), scene('c3', 'p3'),
        scene('d', 'p4', { access: 'private' }),
        scene('e', 'p5', { asset: '../weg.jpg' }),
        scene('f', 'p6'),
      ]),
    };
    const tour = buildTour(doc);
    assert.deepEqual(tour.scenes.map((s) => s.id), ['a', 'c1', 'c2', 'c3', 'f']);
    assert.deepEqual(tour.skipped, ['e'], 'a scene whose file lies outside the site is left out');
    assert.equal(tour.startSceneId, 'c1', 'a private start scene hands over to the next public one');
    const expected = {
      a: [['c1', 'Weiter']],
      c1: [['a', 'Zurück'], ['f', 'Weiter']],
      c2: [['a', 'Zurück'], ['f', 'Weiter']],
      c3: [['a', 'Zurück'], ['f', 'Weiter']],
      f: [['c3', 'Zurück']],
    };
    for (const s of tour.scenes) {
      assert.deepEqual(s.links.map((l) => [l.target, l.label]), expected[s.id], s.id);
    }
    assert.deepEqual(tour.scenes.map((s) => [s.id, s.previous, s.next, `${s.perspective}/${s.perspectiveCount}`]), [
      ['a', null, 'c1', '1/1'], ['c1', 'a', 'f', '1/3'], ['c2', 'a', 'f', '2/3'], ['c3', 'a', 'f', '3/3'], ['f', 'c3', null, '1/1'],
    ]);
    assert.ok(tour.scenes.every((s) => s.url.startsWith('panoramas/')), 'private files never get an address');
  });

  it('gives a document without any hotspot a way through its capture points', () => {
    const tour = buildTour({ scenes: [scene('a', 'p1'), scene('b1', 'p2'), scene('b2', 'p2'), scene('c', 'p3')] });
    assert.deepEqual(tour.scenes.map((s) => [s.id, s.previous, s.next]),
      [['a', null, 'b1'], ['b1', 'a', 'c'], ['b2', 'a', 'c'], ['c', 'b2', null]]);
  });

  it('places links at the bearing only with a heading and a sensible distance', () => {
    const at = (p, heading = null) => ({ latitude: p.latitude, longitude: p.longitude, directionDegrees: heading });
    const linkTo = (target, heading = 40) => buildTour({
      scenes: chain([scene('p', 'p1', { gps: at(ORIGIN, heading) }), scene('q', 'p2', { gps: target && at(target) })]),
    }).scenes[0].links[0];
    const cases = [
      ['12 m away', offset(ORIGIN, 130, 12), 40, 'bearing', 130],
      ['1 m away (GPS noise)', offset(ORIGIN, 130, 1), 40, 'document', 112],
      ['500 m away', offset(ORIGIN, 130, 500), 40, 'document', 112],
      ['without a heading', offset(ORIGIN, 130, 12), null, 'document', 72],
      ['target without GPS', null, 40, 'document', 112],
    ];
    for (const [name, target, heading, placement, yaw] of cases) {
      const direction = linkDirection(linkTo(target, heading), heading);
      assert.equal(direction.placement, placement, name);
      assert.ok(Math.abs(direction.yaw - yaw) < 0.5, `${name}: ${direction.yaw}`);
    }
  });

  it('reads documents tolerantly and refuses what cannot be shown', () => {
    const doc = parseTourData('\uFEFF{"scenes": [{"id": "a", "file": "A.JPG", "brightness": NaN, "title": "NaN Infinity"}], '
      + '"edgeScore": -Infinity}');
    assert.equal(doc.scenes[0].brightness, null);
    assert.equal(doc.scenes[0].title, 'NaN Infinity', 'text is left alone');
    assert.equal(buildTour(doc).title, 'Virtueller 360-Grad-Rundgang');
    for (const [body, message] of [
      ['{"scenes": [', /beschädigt/], ['[]', /kein Objekt/], ['{"scenes": {}}', /keine Szenen/],
      ['{"scenes": [{"id": "a", "isPublic": false}]}', /keine öffentlich sichtbare Szene/],
    ]) {
      assert.throws(() => buildTour(parseTourData(body)), (e) => e instanceof TourDataError && message.test(e.message), body);
    }
  });

  it('writes dates in the language in use and reads back its own address fragment', () => {
    const dates = [
      ['2024-03-09T07:05:59', '9. März 2024, 07:05 Uhr', '9 March 2024, 07:05'],
      ['2024-01-21T14:03:05+01:00', '21. Januar 2024, 14:03 Uhr', '21 January 2024, 14:03'],
      ['2024-12-01', '1. Dezember 2024', '1 December 2024'],
      ['gestern', 'gestern', 'gestern'], [null, '', ''],
    ];
    try {
      for (const [value, german, english] of dates) {
        useTexts('de');
        assert.equal(formatDate(value), german, String(value));
        useTexts('en');
        assert.equal(formatDate(value), english, String(value));
      }
    } finally {
      useTexts('de');
    }
    const view = { scene: 'küche & flur', yaw: -30, pitch: 12.34, zoom: 66.6 };
    assert.deepEqual(parseFragment(formatFragment(view)), { scene: 'küche & flur', yaw: 330, pitch: 12.3, zoom: 67 });
    assert.deepEqual(parseFragment('#r0010001'), { scene: 'r0010001', yaw: null, pitch: null, zoom: null });
    assert.deepEqual(parseFragment('#szene=a&blick=x,y&zoom=&foo=%E0'), { scene: 'a', yaw: null, pitch: null, zoom: null });
  });

  it('opens in English only where the browser prefers it, and keeps a choice made before', () => {
    const cases = [
      [['en-US', 'en'], null, 'en'], [['de-DE', 'en-US'], null, 'de'], [['fr-FR', 'en-GB', 'de'], null, 'en'],
      [['fr-FR', 'it'], null, 'de'], [[], null, 'de'], [undefined, null, 'de'], [['EN'], null, 'en'],
      [['en-US'], 'de', 'de'], [['de-DE'], 'en', 'en'], [['en-US'], 'fr', 'en'],
    ];
    for (const [languages, stored, expected] of cases) {
      assert.equal(preferredLanguage(languages, stored), expected, `${JSON.stringify(languages)} ${stored}`);
    }
  });

  it('tells the titles the program wrote in the language in use, and leaves a person\'s words alone', () => {
    const doc = {
      version: 1, title: 'Haus am See',
      stations: [
        { key: 'punkt-001', number: 1, title: 'Aufnahmepunkt 1', detail: '2 Perspektiven von R1.JPG bis R2.JPG', sceneIds: ['a', 'b'] },
        { key: 'punkt-002', number: 2, title: 'Wintergarten', detail: 'Panorama R3.JPG', sceneIds: ['c'] },
      ],
      scenes: chain([
        scene('a', 'punkt-001', { title: 'Aufnahmepunkt 1' }), scene('b', 'punkt-001', { title: 'Aufnahmepunkt 1' }),
        scene('c', 'punkt-002', { title: 'Wintergarten' }),
      ]),
    };
    const tour = buildTour(doc);
    const shown = () => [tour.title, ...tour.stations.map((s) => s.title), ...tour.scenes.map((s) => `${s.title} / ${s.detail}`)];
    try {
      useTexts('en');
      localizeTour(tour);
      assert.deepEqual(shown(), ['Haus am See', 'Capture point 1', 'Wintergarten',
        'Capture point 1 / 2 perspectives from R1.JPG to R2.JPG', 'Capture point 1 / 2 perspectives from R1.JPG to R2.JPG',
        'Wintergarten / Panorama R3.JPG']);
      useTexts('de');
      localizeTour(tour);
      assert.deepEqual(shown(), ['Haus am See', 'Aufnahmepunkt 1', 'Wintergarten',
        'Aufnahmepunkt 1 / 2 Perspektiven von R1.JPG bis R2.JPG', 'Aufnahmepunkt 1 / 2 Perspektiven von R1.JPG bis R2.JPG',
        'Wintergarten / Panorama R3.JPG']);
      // A curated tour is as its author wrote it; an untitled one is named in the language in use.
      useTexts('en');
      const curated = localizeTour(buildTour({ ...doc, version: 2, title: '' }));
      assert.equal(curated.title, 'Virtual 360° tour');
      assert.equal(curated.stations[0].title, 'Aufnahmepunkt 1');
    } finally {
      useTexts('de');
    }
  });
});
