// The links of the tour in words and the memory of a visit, outside the browser: which way a
// turn is called, how distances are rounded, that no direction is made up without GPS, and
// that a stored visit of another tour or a broken entry is never trusted.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { buildTour } from '../../webapp/src/model.js';
import {
  compassWords, distanceWords, linkWords, relativeDegrees, turnWords,
} from '../../webapp/src/route-words.js';
import { useTexts } from '../../webapp/src/texts.js';
import { createWalk } from '../../webapp/src/walk.js';
import { ORIGIN, chain, offset } from './viewer-fixtures.mjs';

const gps = (p, heading = null) => ({ latitude: p.latitude, longitude: p.longitude, directionDegrees: heading });

describe('links in words', () => {
  it('names turns, compass directions and distances', () => {
    const turns = [[0, 'geradeaus'], [20, 'geradeaus'], [-21, 'halb links'], [45, 'halb rechts'],
      [90, 'rechts'], [-90, 'links'], [140, 'scharf rechts'], [-140, 'scharf links'], [175, 'zurück'], [-180, 'zurück']];
    for (const [degrees, words] of turns) assert.equal(turnWords(degrees), words, String(degrees));
    // Across north the turn is the short way round.
    assert.equal(relativeDegrees(10, 350), 20);
    assert.equal(relativeDegrees(350, 10), -20);
    assert.equal(relativeDegrees(190, 10), 180);
    assert.deepEqual([0, 44, 90, 181, 315, 359].map(compassWords),
      ['nach Norden', 'nach Nordosten', 'nach Osten', 'nach Süden', 'nach Nordwesten', 'nach Norden']);
    assert.deepEqual([0.4, 1.6, 4.4, 19.4, 22.6, 48].map(distanceWords),
      ['etwa 1 m', 'etwa 2 m', 'etwa 4 m', 'etwa 19 m', 'etwa 25 m', 'etwa 50 m']);
    assert.equal(distanceWords(Number.NaN), '');
  });

  it('gives a turn from the way of arrival, only a distance when close, nothing without GPS', () => {
    // a → b 6 m east, b → c 5 m north (a left turn), c → d 1 m (too close for a bearing),
    // d → e without GPS.
    const b = offset(ORIGIN, 90, 6);
    const c = offset(b, 0, 5);
    const d = offset(c, 90, 1);
    const rows = [['a', gps(ORIGIN, 180)], ['b', gps(b)], ['c', gps(c)], ['d', gps(d)], ['e', null]];
    const scenes = chain(rows.map(([id, fix], i) => ({
      id, file: `${id}.jpg`, station: `punkt-${i + 1}`, title: `Aufnahmepunkt ${i + 1}`, gps: fix,
    })));
    const tour = buildTour({ version: 1, startScene: 'a', scenes, stations: [], floors: [] });
    const walk = createWalk(tour);
    const words = (id) => walk.links(id).map((link) => linkWords(tour, walk, id, link));
    // At the start the camera's heading (south) is the way one faces: east is to the left.
    assert.deepEqual(words('a'), ['Weiter: Aufnahmepunkt 2 · etwa 6 m, links']);
    assert.deepEqual(words('b'), ['Zurück: Aufnahmepunkt 1 · etwa 6 m, zurück', 'Weiter: Aufnahmepunkt 3 · etwa 5 m, links']);
    assert.deepEqual(words('c'), ['Zurück: Aufnahmepunkt 2 · etwa 5 m, zurück', 'Weiter: Aufnahmepunkt 4 · etwa 1 m']);
    assert.deepEqual(words('e'), ['Zurück: Aufnahmepunkt 4']);
    // In English alike; the capture points' titles here are the document's own.
    try {
      useTexts('en');
      assert.deepEqual(words('b'), ['Back: Aufnahmepunkt 1 · about 6 m, back', 'Next: Aufnahmepunkt 3 · about 5 m, left']);
      assert.deepEqual([0, 44, 135].map(compassWords), ['to the north', 'to the north-east', 'to the south-east']);
      assert.deepEqual([-45, 140].map(turnWords), ['half left', 'sharp right']);
    } finally {
      useTexts('de');
    }
  });
});

describe('memory of a visit', () => {
  const storage = new Map();
  globalThis.window = {
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
    },
  };

  it('comes back to the last scene of the same tour only, and survives a broken entry', async () => {
    const { createProgress, tourKey } = await import('../../webapp/src/progress.js');
    const make = (title, ids) => {
      const tour = buildTour({ version: 1, title, scenes: chain(ids.map((id, i) => ({ id, file: `${id}.jpg`, station: `p${i}` }))) });
      return { tour, walk: createWalk(tour) };
    };
    const house = make('Haus', ['a', 'b', 'c']);
    const first = createProgress(house.tour, house.walk);
    assert.equal(first.resumeScene, null);
    first.shown('a');
    first.shown('c');
    assert.deepEqual(first.position(house.tour.sceneById.get('c')), { at: 3, count: 3 });
    const again = createProgress(house.tour, house.walk);
    assert.equal(again.resumeScene, 'c');
    assert.equal(again.isVisitedScene('a'), true);
    assert.equal(again.isVisitedScene('b'), false);

    const other = make('Garten', ['a', 'b', 'c']);
    assert.notEqual(tourKey(other.tour), tourKey(house.tour));
    assert.equal(createProgress(other.tour, other.walk).resumeScene, null, 'another tour has its own memory');

    for (const broken of ['{', '"text"', 'null', '{"last": 7, "visited": "a"}', '{"last": "x", "visited": [1, "zz"]}']) {
      storage.set(tourKey(house.tour), broken);
      const read = createProgress(house.tour, house.walk);
      assert.equal(read.resumeScene, null, broken);
      assert.equal(read.isVisitedScene('a'), false, broken);
    }
  });
});
