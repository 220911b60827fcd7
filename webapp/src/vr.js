// The tour in a headset (WebXR, through the 3D library the panorama viewer brings along): the
// current scene all around at its heading and level as on screen, the links as arrows in the
// room at their bearings with their targets' names, pointing and selecting (or gazing a moment)
// steps there with a short fade, "Weiter" and "Zurück" on the controllers' buttons, where one is
// on the route near the floor, a timelapse played on a button. Pictures are decoded off the
// page's thread at the headset's texture limit and uploaded before the fade starts; neighbours
// are decoded ahead. Leaving returns the screen to the scene and the direction last looked at.
// Loaded only when a visitor enters the headset view.
import {
  DataTexture, Group, Line, BufferGeometry, LineBasicMaterial, LinearFilter,
  LinearSRGBColorSpace, Mesh, MeshBasicMaterial, PerspectiveCamera, PlaneGeometry, Quaternion,
  Raycaster, Scene, SphereGeometry, Texture, Vector2, Vector3, WebGLRenderer,
} from 'three';
import { emit, hook } from './hook.js';
import { formatFragment, normalizeDegrees } from './model.js';
import { T } from './texts.js';
import { PHONE_TEXTURE_LIMIT, scenePanorama, siteTileSets } from './tiles.js';
import { levelling } from './tour-viewer.js';

const RAD = Math.PI / 180;
const DEG = 180 / Math.PI;
/** Metres. The panorama lies far enough away that both eyes see it alike (no false depth). */
const SPHERE_RADIUS = 50;
const ARROW_DISTANCE = 2.4;
/** Arrows lie as far below the eyes as on screen (18° below the horizon). */
const ARROW_BELOW = ARROW_DISTANCE * Math.tan(18 * RAD);
const ARROW_SIZE = 0.5;
const LABEL_HEIGHT = 0.16;
const PANEL_DISTANCE = 1.1;
const PANEL_HEIGHT = 0.3;
const DEFAULT_EYE = 1.6;
/** A step fades over this long; a timelapse frame faster; with reduced motion not at all. */
const STEP_FADE_MS = 350;
const FRAME_FADE_MS = 200;
const TIMELAPSE_DWELL_MS = 650;
const TIMELAPSE_AHEAD = 3;
/** Looking at an arrow this long follows it (headsets without controllers). */
const DWELL_MS = 1500;
/** Decoded pictures kept: the current scene and three more (each 4096 px wide is 32 MB). */
const CACHED_PICTURES = 4;
/** A picture goes to the graphics card in strips of at most this many bytes, one a frame. */
const UPLOAD_BYTES = 2 * 1024 * 1024;
/** How long a notice stays on the panel. */
const NOTICE_MS = 5000;
/** Gamepad buttons of the common layout (xr-standard): A or X, B or Y, grip; the stick's x. */
const BUTTON_NEXT = 4;
const BUTTON_PREVIOUS = 5;
const BUTTON_SQUEEZE = 1;
const STICK_X = 2;
const ARROW_COLOUR = 0xffffff;
const HOVER_COLOUR = 0xf2a541;

/**
 * Opens the headset view on `session` (a promise of the immersive session the visitor's click
 * asked for). `api` is the tour's context (features.js). Returns {close()}, which ends it.
 */
export function openHeadset(api, session, { onClose }) {
  const view = createHeadsetView(api, onClose);
  session.then((granted) => view.start(granted), () => view.refused());
  return { close: () => view.end() };
}

function createHeadsetView(api, onClose) {
  const { tour, walk, viewer } = api;
  const state = {
    session: null,
    active: false,
    closed: false,
    current: null,
    loading: null,
    stepping: false,
    playing: null,
    // The benchmark turns fetching ahead off before entering, to weigh what it brings.
    prefetch: hook.vrPrefetch !== false,
    aligned: false,
    yawOffset: 0, // radians: the turn from the panorama's frame into the room's
    floor: 0,
    eye: DEFAULT_EYE,
    notice: null,
    fade: null,
    upload: null, // {texture, source, row, rows, resolve} of the picture on its way to the GPU
    gazeSince: 0,
    gazeTarget: null,
  };
  // Frame times since the last reset (for the benchmark): the gap between frames and our work in each.
  const stats = { frames: 0, last: 0, intervals: [], works: [] };
  let renderer = null;
  let worker = null;
  let sets = new Map();
  let limit = PHONE_TEXTURE_LIMIT;

  const scene = new Scene();
  const camera = new PerspectiveCamera(70, 1, 0.05, SPHERE_RADIUS * 3);
  const world = new Group(); // the panorama's frame, centred at the eyes
  scene.add(world);
  const geometry = sphereGeometry();
  const shown = new Mesh(geometry, new MeshBasicMaterial({ color: 0x000000, depthTest: false, depthWrite: false }));
  const incoming = new Mesh(geometry, new MeshBasicMaterial({
    transparent: true, opacity: 0, depthTest: false, depthWrite: false,
  }));
  incoming.visible = false;
  incoming.renderOrder = 1;
  world.add(shown, incoming);
  const arrows = new Group();
  world.add(arrows);
  const panel = createPanel();
  scene.add(panel.group);
  const reticle = new Mesh(new PlaneGeometry(0.04, 0.04), new MeshBasicMaterial({
    map: ringTexture(), depthTest: false, depthWrite: false, transparent: true,
  }));
  reticle.renderOrder = 5;
  reticle.visible = false;
  scene.add(reticle);
  const raycaster = new Raycaster();
  const head = { position: new Vector3(0, DEFAULT_EYE, 0), quaternion: new Quaternion() };
  const pointers = new Map(); // input source → {line, target}
  const pressed = new Map(); // "hand:button" → pressed in the last frame
  const pictures = new Map(); // scene id → {promise, bitmap}; the oldest first
  const workerCalls = new Map();
  let nextCall = 0;
  let prefetchRound = 0;

  hook.vr = {
    state: 'starting',
    scene: null,
    frames: () => stats.frames,
    arrows: () => arrows.children.filter((a) => a.userData.target).map((a) => ({
      target: a.userData.target,
      label: a.userData.label,
      position: a.getWorldPosition(new Vector3()).toArray(),
    })),
    timelapseButton: () => (panel.button.visible ? panel.button.getWorldPosition(new Vector3()).toArray() : null),
    view: () => headView(),
    frameStats: () => ({ intervals: stats.intervals.slice(), works: stats.works.slice() }),
    resetFrameStats() {
      stats.intervals.length = 0;
      stats.works.length = 0;
      stats.last = 0;
    },
  };

  // ---------------------------------------------------------------- session
  async function start(session) {
    if (state.closed) {
      session.end().catch(() => {});
      return;
    }
    state.session = session;
    try {
      // The room's floor where the headset knows it, else a standing visitor's eye height.
      const type = await session.requestReferenceSpace('local-floor').then(() => 'local-floor', () => 'local');
      if (type === 'local') {
        state.floor = -DEFAULT_EYE;
        state.eye = 0;
      }
      renderer = new WebGLRenderer({ antialias: false, alpha: false, powerPreference: 'high-performance' });
      renderer.outputColorSpace = LinearSRGBColorSpace;
      renderer.xr.enabled = true;
      renderer.xr.setReferenceSpaceType(type);
      // The same rule as for phones: never a texture wider than 4096 px.
      limit = Math.min(renderer.capabilities.maxTextureSize || PHONE_TEXTURE_LIMIT, PHONE_TEXTURE_LIMIT);
      sets = await siteTileSets();
      worker = new Worker(new URL('./vr-worker.js', import.meta.url), { type: 'module' });
      worker.addEventListener('message', ({ data }) => {
        const call = workerCalls.get(data.id);
        workerCalls.delete(data.id);
        if (!call) {
          data.bitmap?.close();
          return;
        }
        if (data.bitmap) call.resolve(data.bitmap);
        else call.reject(new Error(data.error || 'no picture'));
      });
      worker.addEventListener('error', (event) => {
        event.preventDefault();
        for (const call of workerCalls.values()) call.reject(new Error('picture worker failed'));
        workerCalls.clear();
      });
      renderer.xr.addEventListener('sessionend', ended);
      session.addEventListener('select', onSelect);
      await renderer.xr.setSession(session);
    } catch (error) {
      emit('fault', { message: String(error?.stack || error) });
      session.end().catch(() => {});
      worker?.terminate();
      renderer?.dispose();
      refused();
      return;
    }
    state.active = true;
    hook.vr.state = 'on';
    viewer.getPlugin('autorotate')?.stop();
    renderer.setAnimationLoop(frame);
    emit('vr-started', { scene: api.current() });
    const first = api.current();
    panel.show(first);
    show(first, { fade: STEP_FADE_MS });
  }

  function refused() {
    hook.vr.state = 'off';
    viewer.notification.show({ content: T.vr.refused, timeout: 6000 });
    close();
  }

  function end() {
    state.closed = true;
    if (state.session && state.active) state.session.end().catch(() => {});
    else if (!state.session) close();
  }

  /** The session is over (the visitor took the headset off or left by its menu). */
  function ended() {
    if (!state.active) return;
    state.active = false;
    const view = headView();
    state.upload?.resolve(state.upload.texture);
    state.upload = null;
    state.fade?.resolve();
    state.fade = null;
    renderer.setAnimationLoop(null);
    state.session.removeEventListener('select', onSelect);
    dispose();
    hook.vr.state = 'off';
    const id = state.current;
    if (id) {
      api.showView(id, { yaw: view.yaw, pitch: view.pitch, zoom: viewer.getZoomLevel() });
    }
    emit('vr-ended', { scene: id });
    close();
  }

  function close() {
    state.closed = true;
    onClose();
  }

  function dispose() {
    for (const call of workerCalls.values()) call.reject(new Error('closed'));
    workerCalls.clear();
    worker?.terminate();
    for (const entry of pictures.values()) entry.bitmap?.close();
    pictures.clear();
    scene.traverse((object) => {
      object.geometry?.dispose();
      object.material?.map?.dispose();
      object.material?.dispose();
    });
    renderer.dispose();
    renderer.forceContextLoss();
  }

  // ---------------------------------------------------------------- frames
  function frame(time, xrFrame) {
    const started = performance.now();
    const keep = stats.works.length < 100_000;
    if (stats.last && keep) stats.intervals.push(started - stats.last);
    stats.last = started;
    const space = renderer.xr.getReferenceSpace();
    const pose = xrFrame?.getViewerPose(space);
    if (pose) {
      const { position, orientation } = pose.transform;
      head.position.set(position.x, position.y, position.z);
      head.quaternion.set(orientation.x, orientation.y, orientation.z, orientation.w);
      if (!state.aligned) align();
    }
    if (xrFrame) point(xrFrame, space);
    readButtons();
    uploadStep();
    fadeStep(started);
    panel.follow();
    renderer.render(scene, camera);
    stats.frames += 1;
    if (keep) stats.works.push(performance.now() - started);
  }

  /** The view on screen lies ahead of the visitor, the panorama centred at their eyes. */
  function align() {
    state.aligned = true;
    const forward = headForward();
    const screenYaw = viewer.getPosition().yaw;
    state.yawOffset = screenYaw + Math.atan2(forward.x, forward.z);
    if (state.eye !== 0) state.eye = head.position.y > 0.5 ? head.position.y : DEFAULT_EYE;
    world.position.set(head.position.x, state.eye, head.position.z);
    world.rotation.y = state.yawOffset;
    panel.place(true);
  }

  function headForward() {
    return new Vector3(0, 0, -1).applyQuaternion(head.quaternion);
  }

  /** Where the visitor looks, as the screen's view of the panorama (degrees). */
  function headView() {
    const g = headForward().applyAxisAngle(new Vector3(0, 1, 0), -state.yawOffset);
    return {
      yaw: normalizeDegrees(Math.atan2(-g.x, g.z) * DEG),
      pitch: Math.asin(Math.max(-1, Math.min(1, g.y))) * DEG,
    };
  }

  // ---------------------------------------------------------------- pointing
  function targets() {
    const list = arrows.children.flatMap((a) => a.children);
    if (panel.button.visible) list.push(panel.button);
    return list;
  }

  function hit(origin, direction) {
    raycaster.set(origin, direction);
    const found = raycaster.intersectObjects(targets(), false)[0];
    return found ? found.object : null;
  }

  /** Controllers point with a ray; without any, the gaze does, and dwelling on an arrow selects. */
  function point(xrFrame, space) {
    const seen = new Set();
    let hovered = null;
    for (const source of state.session.inputSources) {
      if (source.targetRayMode !== 'tracked-pointer') continue;
      const pose = xrFrame.getPose(source.targetRaySpace, space);
      if (!pose) continue;
      seen.add(source);
      let pointer = pointers.get(source);
      if (!pointer) {
        pointer = { line: rayLine(), target: null };
        pointers.set(source, pointer);
        scene.add(pointer.line);
      }
      pointer.line.matrix.fromArray(pose.transform.matrix);
      pointer.line.updateMatrixWorld(true);
      const { position, orientation } = pose.transform;
      const origin = new Vector3(position.x, position.y, position.z);
      const direction = new Vector3(0, 0, -1)
        .applyQuaternion(new Quaternion(orientation.x, orientation.y, orientation.z, orientation.w));
      pointer.target = hit(origin, direction);
      hovered ||= pointer.target;
    }
    for (const [source, pointer] of pointers) {
      if (seen.has(source)) continue;
      scene.remove(pointer.line);
      pointer.line.geometry.dispose();
      pointers.delete(source);
    }
    const gazing = seen.size === 0;
    reticle.visible = gazing;
    if (gazing) {
      const forward = headForward();
      reticle.position.copy(head.position).addScaledVector(forward, 2);
      reticle.quaternion.copy(head.quaternion);
      hovered = hit(head.position, forward);
      dwell(hovered);
    } else {
      state.gazeTarget = null;
    }
    highlight(hovered);
  }

  function dwell(target) {
    const now = performance.now();
    if (target !== state.gazeTarget) {
      state.gazeTarget = target;
      state.gazeSince = now;
    }
    const progress = target ? Math.min(1, (now - state.gazeSince) / DWELL_MS) : 0;
    reticle.scale.setScalar(1 + progress * 1.5);
    if (target && progress >= 1 && !state.stepping) {
      state.gazeTarget = null;
      target.userData.action();
    }
  }

  function highlight(target) {
    for (const arrow of arrows.children) {
      const on = arrow.children.includes(target);
      for (const part of arrow.children) part.material.color.setHex(on ? HOVER_COLOUR : ARROW_COLOUR);
    }
    panel.button.material.color.setHex(target === panel.button ? HOVER_COLOUR : ARROW_COLOUR);
  }

  function onSelect(event) {
    if (!state.active) return;
    let target = pointers.get(event.inputSource)?.target ?? null;
    if (!target && event.frame) {
      const pose = event.frame.getPose(event.inputSource.targetRaySpace, renderer.xr.getReferenceSpace());
      if (pose) {
        const { position, orientation } = pose.transform;
        target = hit(new Vector3(position.x, position.y, position.z), new Vector3(0, 0, -1)
          .applyQuaternion(new Quaternion(orientation.x, orientation.y, orientation.z, orientation.w)));
      }
    }
    target?.userData.action();
  }

  /** "Weiter" and "Zurück" on A/X and B/Y (or the stick pushed right and left), the grip plays. */
  function readButtons() {
    for (const source of state.session.inputSources) {
      const pad = source.gamepad;
      if (!pad) continue;
      const edge = (key, down) => {
        const name = `${source.handedness}:${key}`;
        const was = pressed.get(name) || false;
        pressed.set(name, down);
        return down && !was;
      };
      if (edge(BUTTON_NEXT, Boolean(pad.buttons[BUTTON_NEXT]?.pressed))) step('next');
      if (edge(BUTTON_PREVIOUS, Boolean(pad.buttons[BUTTON_PREVIOUS]?.pressed))) step('previous');
      if (edge(BUTTON_SQUEEZE, Boolean(pad.buttons[BUTTON_SQUEEZE]?.pressed))) toggleTimelapse();
      const x = pad.axes[STICK_X] ?? 0;
      if (edge('right', x > 0.8)) step('next');
      if (edge('left', x < -0.8)) step('previous');
    }
  }

  // ---------------------------------------------------------------- scenes
  function step(direction) {
    if (!state.current) return;
    const target = direction === 'next' ? walk.next(state.current) : walk.previous(state.current);
    if (target) show(target);
  }

  /** The scene's pose as on screen: its heading and the level its document states. */
  function poseOf(id) {
    const scene = tour.sceneById.get(id);
    const { posePitch, poseRoll } = levelling(scene.pose ?? { pitch: 0, roll: 0 });
    return { heading: api.heading(id) ?? 0, pitch: posePitch, roll: poseRoll };
  }

  /**
   * Shows a scene: its picture decoded (ahead, or now) and uploaded, then faded in. A step asked
   * for while another runs is let go, as a double press would be.
   */
  async function show(id, { fade = STEP_FADE_MS, timelapse = false } = {}) {
    if (!state.active || state.stepping || !tour.sceneById.has(id)) return false;
    if (id === state.current) return true;
    if (!timelapse) stopPlaying();
    state.stepping = true;
    state.loading = id;
    try {
      let bitmap;
      try {
        bitmap = await picture(id);
      } catch {
        if (state.active) notify(T.vr.failedScene(walk.targetName(id)));
        emit('vr-failed', { scene: id });
        return false;
      }
      if (!state.active) return false;
      // Uploaded while the old scene stands still, a strip a frame: the fade's frames only draw.
      const texture = await upload(bitmap);
      if (!state.active) {
        texture.dispose();
        return false;
      }
      const pose = poseOf(id);
      setPose(incoming, pose);
      incoming.material.map = texture;
      incoming.material.needsUpdate = true;
      arrows.visible = false;
      await fadeIn(api.reducedMotion ? 0 : fade);
      if (!state.active) return false;
      const old = shown.material.map;
      shown.material.map = texture;
      shown.material.color.setHex(0xffffff);
      shown.material.needsUpdate = true;
      setPose(shown, pose);
      incoming.visible = false;
      incoming.material.map = null;
      old?.dispose();
      state.current = id;
      hook.vr.scene = id;
      placeArrows(id);
      arrows.visible = true;
      panel.show(id);
      api.progress?.shown(id);
      writeAddress(id);
      emit('vr-scene', { scene: id });
      if (!state.playing) prefetchAround(id);
      return true;
    } finally {
      state.loading = null;
      state.stepping = false;
    }
  }

  /**
   * A texture of the picture, filled a strip of rows per frame (UPLOAD_BYTES at most): one upload
   * of a whole 4096 px panorama takes longer than a frame may.
   */
  function upload(bitmap) {
    const texture = new DataTexture(null, bitmap.width, bitmap.height);
    texture.flipY = false;
    texture.generateMipmaps = false;
    texture.minFilter = LinearFilter;
    texture.magFilter = LinearFilter;
    texture.source.dataReady = false; // storage only; the rows come from the picture
    texture.needsUpdate = true;
    renderer.initTexture(texture);
    const rows = Math.max(1, Math.floor(UPLOAD_BYTES / (bitmap.width * 4)));
    return new Promise((resolve) => {
      state.upload = { texture, source: new Texture(bitmap), row: 0, rows, resolve };
    });
  }

  function uploadStep() {
    const job = state.upload;
    if (!job) return;
    const { width, height } = job.source.image;
    const end = Math.min(height, job.row + job.rows);
    // The region as the library reads it (min and max corners); a Box2 would do the same.
    renderer.copyTextureToTexture(job.source, job.texture,
      { min: { x: 0, y: job.row }, max: { x: width, y: end } }, new Vector2(0, job.row));
    job.row = end;
    if (end >= height) {
      state.upload = null;
      job.resolve(job.texture);
    }
  }

  function setPose(mesh, { heading, pitch, roll }) {
    mesh.rotation.set(-pitch * RAD, -heading * RAD, roll * RAD, 'YXZ');
  }

  function fadeIn(duration) {
    incoming.visible = true;
    incoming.material.opacity = duration > 0 ? 0 : 1;
    if (duration <= 0) return Promise.resolve();
    return new Promise((resolve) => {
      state.fade = { start: performance.now(), duration, resolve };
    });
  }

  function fadeStep(now) {
    const fade = state.fade;
    if (!fade) return;
    const t = Math.min(1, (now - fade.start) / fade.duration);
    incoming.material.opacity = t < 0.5 ? 4 * t * t * t : 1 - (-2 * t + 2) ** 3 / 2;
    if (t >= 1) {
      state.fade = null;
      fade.resolve();
    }
  }

  /** The address names the scene and the direction looked at, as on screen. */
  function writeAddress(id) {
    const view = headView();
    history.replaceState(history.state, '', formatFragment({ scene: id, ...view, zoom: viewer.getZoomLevel() }));
  }

  // ---------------------------------------------------------------- arrows
  function placeArrows(id) {
    for (const arrow of [...arrows.children]) {
      arrows.remove(arrow);
      for (const part of arrow.children) {
        part.material.map?.dispose();
        part.material.dispose();
        part.geometry.dispose();
      }
    }
    const eye = world.localToWorld(new Vector3(0, 0, 0));
    for (const link of api.linksOf(id)) {
      const yaw = link.position.yaw;
      const direction = new Vector3(-Math.sin(yaw), 0, Math.cos(yaw));
      const arrow = new Group();
      arrow.userData = { target: link.nodeId, label: link.data.link.label };
      arrow.position.copy(direction).multiplyScalar(ARROW_DISTANCE).setY(-ARROW_BELOW);
      arrows.add(arrow);
      const action = () => show(link.nodeId);
      const sign = new Mesh(new PlaneGeometry(ARROW_SIZE, ARROW_SIZE), new MeshBasicMaterial({
        map: arrowTexture(), transparent: true, depthTest: false, depthWrite: false,
      }));
      // Lying on the floor, pointing away, tilted up towards the visitor.
      sign.rotation.set(-Math.PI / 2 + 0.55, Math.PI - yaw, 0, 'YXZ');
      sign.renderOrder = 2;
      sign.userData.action = action;
      const label = textPlane([link.data.link.label], { height: LABEL_HEIGHT, size: 44 });
      label.position.set(0, ARROW_SIZE * 0.55, 0);
      label.renderOrder = 3;
      label.userData.action = action;
      arrow.add(sign, label);
      arrow.updateMatrixWorld(true);
      label.lookAt(eye);
    }
  }

  // ---------------------------------------------------------------- timelapse
  function toggleTimelapse() {
    if (state.playing) stopPlaying();
    else {
      const spot = walk.spotOf(state.current);
      if (spot?.timelapse) play(spot);
    }
  }

  async function play(spot) {
    const run = {};
    state.playing = run;
    panel.show(state.current);
    const frames = spot.sceneIds;
    let index = frames.indexOf(state.current);
    if (index < 0 || index === frames.length - 1) index = -1;
    while (state.playing === run && state.active && index + 1 < frames.length) {
      index += 1;
      const started = performance.now();
      for (const id of frames.slice(index + 1, index + 1 + TIMELAPSE_AHEAD)) picture(id).catch(() => {});
      if (frames[index] !== state.current) {
        const done = await show(frames[index], { fade: FRAME_FADE_MS, timelapse: true });
        if (!done) break;
      }
      const left = TIMELAPSE_DWELL_MS - (performance.now() - started);
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, left)));
    }
    if (state.playing === run) stopPlaying();
  }

  function stopPlaying() {
    if (!state.playing) return;
    state.playing = null;
    if (state.active && state.current) panel.show(state.current);
  }

  // ---------------------------------------------------------------- pictures
  /** The scene's picture at the headset's limit: its tile level that fits, else its full file. */
  function picture(id) {
    const cached = pictures.get(id);
    if (cached) {
      pictures.delete(id);
      pictures.set(id, cached);
      return cached.promise;
    }
    const entry = { promise: null, bitmap: null };
    entry.promise = decode(tour.sceneById.get(id)).then((bitmap) => {
      if (pictures.get(id) === entry) entry.bitmap = bitmap;
      else bitmap.close();
      return bitmap;
    }, (error) => {
      if (pictures.get(id) === entry) pictures.delete(id);
      throw error;
    });
    pictures.set(id, entry);
    trim();
    return entry.promise;
  }

  /** Lets the oldest decoded pictures go, never the current scene's or the one on its way. */
  function trim() {
    for (const [id, entry] of pictures) {
      if (pictures.size <= CACHED_PICTURES) break;
      if (id === state.current || id === state.loading || !entry.bitmap) continue;
      entry.bitmap.close();
      pictures.delete(id);
    }
  }

  function decode(scene) {
    const absolute = (url) => new URL(url, document.baseURI).href;
    const panorama = scenePanorama(scene.url, sets, limit);
    let message;
    if (panorama.levels) {
      const index = panorama.levels.length - 1;
      const level = panorama.levels[index];
      const width = Math.min(level.width, limit);
      const tiles = [];
      for (let row = 0; row < level.rows; row += 1) {
        for (let col = 0; col < level.cols; col += 1) tiles.push({ col, row, url: absolute(panorama.tileUrl(col, row, index)) });
      }
      message = { tiles, baseUrl: absolute(panorama.baseUrl), width, height: width / 2, cols: level.cols, rows: level.rows };
    } else {
      message = { url: absolute(scene.url), limit };
    }
    return new Promise((resolve, reject) => {
      if (!worker) {
        reject(new Error('closed'));
        return;
      }
      nextCall += 1;
      workerCalls.set(nextCall, { resolve, reject });
      worker.postMessage({ id: nextCall, ...message });
    });
  }

  /** As on screen: the next scene along the route first, then the way back, then the arrows. */
  async function prefetchAround(id) {
    if (!state.prefetch) return;
    prefetchRound += 1;
    const round = prefetchRound;
    const around = [walk.next(id), walk.previous(id), ...api.linksOf(id).map((l) => l.nodeId)];
    const wanted = [...new Set(around.filter(Boolean))].slice(0, CACHED_PICTURES - 1);
    for (const target of wanted) {
      if (round !== prefetchRound || !state.active) return;
      await picture(target).catch(() => {});
    }
  }

  // ---------------------------------------------------------------- panel near the floor
  function notify(text) {
    state.notice = { text, until: performance.now() + NOTICE_MS };
    panel.show(state.current);
    setTimeout(() => {
      if (state.notice && performance.now() >= state.notice.until) {
        state.notice = null;
        if (state.active && state.current) panel.show(state.current);
      }
    }, NOTICE_MS + 50);
  }

  function createPanel() {
    const group = new Group();
    let text = null;
    const button = textPlane([T.vr.play], { height: 0.12, size: 44, box: true });
    button.position.set(0, -0.2, 0.02);
    button.visible = false;
    button.renderOrder = 4;
    button.userData.action = () => toggleTimelapse();
    group.add(button);
    let yaw = 0;
    let following = false;
    const place = (snap) => {
      const forward = headForward();
      const target = Math.atan2(forward.x, forward.z);
      const turn = Math.atan2(Math.sin(target - yaw), Math.cos(target - yaw));
      if (snap) yaw = target;
      else {
        // The panel stays put while the visitor looks about, and comes along when they turn.
        if (Math.abs(turn) > 50 * RAD) following = true;
        if (following) yaw += turn * 0.08;
        if (Math.abs(turn) < 3 * RAD) following = false;
      }
      group.position.set(head.position.x + Math.sin(yaw) * PANEL_DISTANCE, state.floor + PANEL_HEIGHT,
        head.position.z + Math.cos(yaw) * PANEL_DISTANCE);
      group.lookAt(head.position);
    };
    return {
      group,
      button,
      place,
      follow: () => place(false),
      show(id) {
        const scene = id && tour.sceneById.get(id);
        const lines = [];
        if (scene) {
          const { at, count } = api.progress.position(scene);
          lines.push(walk.targetName(id), T.vr.progress(at, count));
        }
        const gaze = state.session && ![...state.session.inputSources].some((s) => s.targetRayMode === 'tracked-pointer');
        lines.push(state.notice?.text || (gaze ? T.vr.gazeHint : T.vr.hint));
        if (text) {
          group.remove(text);
          text.material.map.dispose();
          text.material.dispose();
          text.geometry.dispose();
        }
        text = textPlane(lines, { height: 0.3, size: 40, first: 52 });
        text.renderOrder = 4;
        group.add(text);
        const spot = id && walk.spotOf(id);
        button.visible = Boolean(spot?.timelapse);
        if (button.visible) {
          const label = state.playing ? T.vr.stop : T.vr.play;
          if (button.userData.text !== label) {
            const replacement = textPlane([label], { height: 0.12, size: 44, box: true });
            button.geometry.dispose();
            button.material.map.dispose();
            button.geometry = replacement.geometry;
            button.material.map = replacement.material.map;
            button.material.needsUpdate = true;
            replacement.material.dispose();
            button.userData.text = label;
          }
        }
      },
    };
  }

  return { start, refused, end };
}

// ---------------------------------------------------------------- drawing

/** The inside of a sphere mapped like the panorama viewer's: the picture's centre at yaw 0. */
function sphereGeometry() {
  const geometry = new SphereGeometry(SPHERE_RADIUS, 64, 32, -Math.PI / 2).scale(-1, 1, 1);
  // Decoded pictures arrive top row first.
  const uv = geometry.attributes.uv;
  for (let i = 0; i < uv.count; i += 1) uv.setY(i, 1 - uv.getY(i));
  return geometry;
}

function rayLine() {
  const line = new Line(new BufferGeometry().setFromPoints([new Vector3(0, 0, 0), new Vector3(0, 0, -4)]),
    new LineBasicMaterial({ color: 0xffffff, transparent: true, opacity: 0.6, depthTest: false }));
  line.matrixAutoUpdate = false;
  line.renderOrder = 6;
  return line;
}

/** A texture of a drawn canvas (what the library's CanvasTexture does, without its own class). */
function canvasTexture(canvas) {
  const texture = new Texture(canvas);
  texture.needsUpdate = true;
  return texture;
}

/** A square texture of `size` pixels that `paint(context)` draws. */
function drawnTexture(size, paint) {
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  paint(canvas.getContext('2d'));
  return canvasTexture(canvas);
}

/** The point the gaze rests on: a light ring. */
function ringTexture() {
  return drawnTexture(64, (c) => {
    c.beginPath();
    c.arc(32, 32, 24, 0, Math.PI * 2);
    c.lineWidth = 9;
    c.strokeStyle = 'rgba(255, 255, 255, 0.85)';
    c.stroke();
  });
}

/** The arrow of a link, as on screen: a white arrow in a dark disc. */
function arrowTexture() {
  return drawnTexture(256, (c) => {
    c.beginPath();
    c.arc(128, 128, 116, 0, Math.PI * 2);
    c.fillStyle = 'rgba(10, 40, 46, 0.6)';
    c.fill();
    c.lineWidth = 10;
    c.strokeStyle = 'rgba(255, 255, 255, 0.95)';
    c.stroke();
    c.beginPath();
    [[128, 56], [190, 150], [149, 150], [149, 200], [107, 200], [107, 150], [66, 150]].forEach(([x, y], i) => (
      i === 0 ? c.moveTo(x, y) : c.lineTo(x, y)));
    c.closePath();
    c.fillStyle = '#ffffff';
    c.fill();
  });
}

/**
 * A plane of `height` metres with lines of text on a dark ground, as wide as its text needs;
 * `first` is a larger size for the first line, `box` draws a button's frame.
 */
function textPlane(lines, { height, size, first = size, box = false }) {
  const canvas = document.createElement('canvas');
  const c = canvas.getContext('2d');
  const font = (px, bold) => `${bold ? '600 ' : ''}${px}px system-ui, "DejaVu Sans", sans-serif`;
  const sizes = lines.map((_, i) => (i === 0 ? first : size));
  let width = 0;
  lines.forEach((line, i) => {
    c.font = font(sizes[i], i === 0);
    width = Math.max(width, c.measureText(line).width);
  });
  const pad = size * 0.6;
  canvas.width = Math.min(2048, Math.ceil(width + 2 * pad));
  canvas.height = Math.ceil(sizes.reduce((sum, s) => sum + s * 1.3, 0) + pad * 1.4);
  c.fillStyle = 'rgba(10, 40, 46, 0.82)';
  c.beginPath();
  c.roundRect(0, 0, canvas.width, canvas.height, size * 0.5);
  c.fill();
  if (box) {
    c.lineWidth = 6;
    c.strokeStyle = '#ffffff';
    c.stroke();
  }
  c.fillStyle = '#ffffff';
  c.textAlign = 'center';
  c.textBaseline = 'middle';
  let y = pad * 0.7;
  lines.forEach((line, i) => {
    c.font = font(sizes[i], i === 0);
    y += sizes[i] * 0.65;
    c.fillText(line, canvas.width / 2, y, canvas.width - pad);
    y += sizes[i] * 0.65;
  });
  const texture = canvasTexture(canvas);
  const plane = new Mesh(new PlaneGeometry((height * canvas.width) / canvas.height, height), new MeshBasicMaterial({
    map: texture, transparent: true, depthTest: false, depthWrite: false,
  }));
  return plane;
}
