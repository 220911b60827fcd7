// Shared set-up of the browser tests: a generated shoot, a report made by the real program,
// the real local server, and Debian's Chromium with every outside request fenced off.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const run = promisify(execFile);

export const APP = process.env.KALVO_APP || '';
export const SHOOT_TOOL = process.env.KALVO_DEMO_SHOOT_TOOL || '';
export const CHROMIUM = process.env.KALVO_CHROMIUM || '/usr/bin/chromium';
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
/** The built tour viewer that every site receives. */
export const VIEWER_DIST = process.env.KALVO_VIEWER_DIST || path.join(ROOT, 'webapp', 'dist');
export const SKIP = APP ? false
  : 'KALVO_APP is not set: browser tests need the path of the built kalvo_tour_app '
    + '(scripts/test sets it, together with KALVO_DEMO_SHOOT_TOOL)';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kalvo-browser-${prefix}-`));
}

// ---------------------------------------------------------------- shoot and report

/** Renders the demo shoot into `dir` with the project's own generator. */
export async function makeShoot(dir, extra = []) {
  if (!SHOOT_TOOL || !fs.existsSync(SHOOT_TOOL)) {
    throw new Error(`KALVO_DEMO_SHOOT_TOOL must name the built make_demo_shoot (got "${SHOOT_TOOL}")`);
  }
  await run(SHOOT_TOOL, [dir, '--width', '1024', ...extra], { timeout: 300_000 });
  return dir;
}

function jpegFiles(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...jpegFiles(full));
    else if (/\.jpe?g$/i.test(entry.name)) found.push(full);
  }
  return found;
}

// Calls `visit` with a reader/writer of the TIFF block of a JPEG's EXIF segment, if it has one.
function withExif(bytes, visit) {
  let at = 2;
  while (at + 4 <= bytes.length && bytes[at] === 0xff) {
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker === 0xe1 && bytes.toString('latin1', at + 4, at + 10) === 'Exif\0\0') {
      const tiff = at + 10;
      const little = bytes.toString('latin1', tiff, tiff + 2) === 'II';
      const u16 = (o) => (little ? bytes.readUInt16LE(o) : bytes.readUInt16BE(o));
      const u32 = (o) => (little ? bytes.readUInt32LE(o) : bytes.readUInt32BE(o));
      const put16 = (o, v) => (little ? bytes.writeUInt16LE(v, o) : bytes.writeUInt16BE(v, o));
      const put32 = (o, v) => (little ? bytes.writeUInt32LE(v, o) : bytes.writeUInt32BE(v, o));
      // The entries of the directory at `ifd` (an offset into the TIFF block).
      const entries = (ifd) => Array.from({ length: u16(tiff + ifd) }, (_, k) => {
        const entry = tiff + ifd + 2 + k * 12;
        return { at: entry, tag: u16(entry), value: u32(entry + 8) };
      });
      return visit({ tiff, u16, u32, put16, put32, entries, ifd0: u32(tiff + 4) });
    }
    if (marker === 0xda) break;
    at += 2 + length;
  }
  return undefined;
}

/**
 * Takes the GPS away from every JPEG below `dir` by renaming the GPS pointer of IFD0 to an
 * unused tag: the EXIF block stays valid, only the position is gone. Returns the number of
 * files changed.
 */
export function stripGps(dir) {
  let changed = 0;
  for (const file of jpegFiles(dir)) {
    const bytes = fs.readFileSync(file);
    withExif(bytes, ({ entries, ifd0, put16 }) => {
      for (const entry of entries(ifd0)) {
        if (entry.tag !== 0x8825) continue;
        put16(entry.at, 0xfff0);
        changed += 1;
      }
    });
    fs.writeFileSync(file, bytes);
  }
  return changed;
}

/**
 * Moves the GPS position of the named JPEGs below `dir` (paths relative to it) by
 * `northMeters` to the north, rewriting the latitude in place (degrees, minutes and seconds in
 * thousandths, as the demo shoot writes them). Returns the number of files changed.
 */
export function moveGpsNorth(dir, files, northMeters) {
  let changed = 0;
  for (const name of files) {
    const file = path.join(dir, name);
    const bytes = fs.readFileSync(file);
    const moved = withExif(bytes, ({ tiff, u32, put32, entries, ifd0 }) => {
      const gps = entries(ifd0).find((entry) => entry.tag === 0x8825);
      const latitude = gps && entries(gps.value).find((entry) => entry.tag === 0x0002);
      if (!latitude) return false;
      const at = tiff + latitude.value;
      const part = (k) => u32(at + 8 * k) / u32(at + 8 * k + 4);
      const decimal = part(0) + part(1) / 60 + part(2) / 3600 + northMeters / 111320;
      const degrees = Math.floor(decimal);
      const minutes = Math.floor((decimal - degrees) * 60);
      const milli = Math.round(((decimal - degrees) * 60 - minutes) * 60 * 1000);
      [[degrees, 1], [minutes, 1], [milli, 1000]].forEach(([num, den], k) => {
        put32(at + 8 * k, num);
        put32(at + 8 * k + 4, den);
      });
      return true;
    });
    if (!moved) continue;
    fs.writeFileSync(file, bytes);
    changed += 1;
  }
  return changed;
}

/** Runs the analysis of the real program; returns the report folder. */
export async function analyze(shoot, output) {
  await run(APP, ['analyze', '--images', shoot, '--output', output, '--title', 'Testhaus & Garten'],
    { timeout: 600_000, maxBuffer: 32 * 1024 * 1024 });
  return path.join(output, 'rundgang-vorschlaege');
}

export function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// ---------------------------------------------------------------- server

/**
 * Starts `command args` as a local server and resolves with { url, stop } once its output shows
 * `address` (a pattern whose first group gives the URL, made by `toUrl`). The server is stopped
 * when the test process ends, whatever happens to the test.
 */
export function startServer(command, args, address, toUrl = (match) => match) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const stopOnExit = () => child.kill('SIGTERM');
    process.once('exit', stopOnExit);
    let output = '';
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      reject(new Error(`server printed no address within 20 s: ${output}`));
    }, 20_000);
    const onData = (chunk) => {
      output += chunk;
      const match = address.exec(output);
      if (!match) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      resolve({
        url: toUrl(match[1]),
        async stop() {
          process.off('exit', stopOnExit);
          if (child.exitCode !== null || child.signalCode !== null) return;
          const ended = new Promise((done) => child.once('exit', done));
          child.kill('SIGTERM');
          await ended;
        },
      });
    };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.once('error', reject);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server ended with ${code}: ${output}`));
    });
  });
}

/** Python's plain static web server on 127.0.0.1 with a port from the system. */
export function serveStatic(folder) {
  return startServer('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', folder, '0'],
    /port (\d+)/, (port) => `http://127.0.0.1:${port}/`);
}

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.png': 'image/png', '.svg': 'image/svg+xml', '.webp': 'image/webp',
};

/**
 * Serves `folder` over HTTPS on 127.0.0.1 (a free port) with a self-signed certificate made for
 * the occasion (the test browser is told to accept it). Resolves with { url, stop }.
 */
export async function serveHttps(folder) {
  const keys = tempDir('tls');
  const key = path.join(keys, 'key.pem');
  const cert = path.join(keys, 'cert.pem');
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { timeout: 60_000 });
  const root = path.resolve(folder);
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (request, response) => {
    const wanted = decodeURIComponent(new URL(request.url, 'https://127.0.0.1').pathname);
    let file = path.resolve(root, `.${wanted}`);
    if (file !== root && !file.startsWith(root + path.sep)) file = '';
    else if (fs.existsSync(file) && fs.statSync(file).isDirectory()) file = path.join(file, 'index.html');
    if (!file || !fs.existsSync(file)) {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fs.rmSync(keys, { recursive: true, force: true });
  return {
    url: `https://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

/** Starts `kalvo_tour_app serve` on a free port; resolves once its address line is out. */
export function serve(folder) {
  return startServer(APP, ['serve', '--site', folder, '--port', '0'],
    /Kalvo-Rundgang: (http:\/\/127\.0\.0\.1:\d+\/)/);
}

// ---------------------------------------------------------------- browser

function crc32(bytes) {
  let crc = -1;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = crc & 1 ? 0xedb88320 ^ (crc >>> 1) : crc >>> 1;
  }
  return (crc ^ -1) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, crc]);
}

/** An RGB PNG of `width` × `height` whose pixel colours `paint(x, y)` gives as [r, g, b]. */
export function paintPng(width, height, paint) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      const [r, g, b] = paint(x, y);
      raw[at] = r;
      raw[at + 1] = g;
      raw[at + 2] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    pngChunk('IHDR', header), pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

/** A 256×256 map tile: plain paper colour with a darker border. */
export function tilePng() {
  return paintPng(256, 256, (x, y) => (x < 2 || y < 2 ? [190, 196, 186] : [234, 230, 218]));
}

const TILE = tilePng();

/**
 * Runs `body` with a browser opened on the map tiles of `report` (see openBrowser), then checks
 * that the page had no script error and asked for nothing outside 127.0.0.1 but map tiles.
 */
export async function withReportPage(report, options, body) {
  const browser = await openBrowser({ tileOrigin: report.tileOrigin, ...options });
  try {
    await body(browser);
    assert.deepEqual(browser.errors, [], 'no script errors on the page');
    assert.deepEqual(browser.leaks, [], 'no request leaves 127.0.0.1 except map tiles');
  } finally {
    await browser.close();
  }
}

/**
 * Opens Chromium with a fresh profile. Requests to 127.0.0.1 and file: pass; requests to the
 * report's tile server get a generated tile (or fail, with `tiles: 'fail'`); anything else is
 * refused and listed in `leaks`. `hasTouch` makes it a touch screen (a coarse pointer), `locale`
 * the browser's language (German unless told). Every
 * address asked for is listed in `requests`; script errors land in `errors`, messages the page
 * logs as errors in `consoleErrors`. `args` adds Chromium switches.
 */
export async function openBrowser({
  tileOrigin = null, tiles = 'serve', viewport, hasTouch = false, args = [], locale = 'de-DE',
  javaScriptEnabled = true,
} = {}) {
  const profile = tempDir('profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    viewport: viewport || { width: 1280, height: 900 },
    hasTouch,
    locale,
    javaScriptEnabled,
    serviceWorkers: 'block',
    // The HTTPS test server has a certificate of its own making (see serveHttps).
    ignoreHTTPSErrors: true,
  });
  const leaks = [];
  const tileRequests = [];
  const errors = [];
  const consoleErrors = [];
  const requests = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    requests.push(url.href);
    if (url.protocol === 'file:' || url.protocol === 'data:' || url.protocol === 'blob:'
        || ((url.protocol === 'http:' || url.protocol === 'https:') && url.hostname === '127.0.0.1')) {
      return route.continue();
    }
    if (tileOrigin && url.origin === tileOrigin) {
      tileRequests.push(url.href);
      if (tiles === 'fail') return route.abort('internetdisconnected');
      return route.fulfill({ status: 200, contentType: 'image/png', body: TILE });
    }
    leaks.push(url.href);
    return route.abort('blockedbyclient');
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  return {
    context, page, leaks, tileRequests, errors, consoleErrors, requests,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The report data document embedded in the page. */
export function pageData(page) {
  return page.evaluate(() => JSON.parse(document.getElementById('route-data').textContent));
}

/** Waits until the page has talked to the server (or given up on it). */
export async function waitForSelectionLoaded(page, state = 'server') {
  await page.waitForFunction((wanted) => {
    const status = document.getElementById('save-status');
    return status && status.dataset.state === wanted;
  }, state, { timeout: 10_000 });
}

/** Waits for the next save of the page and returns its request and answer body. */
export async function nextSave(page, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/_kalvo-selection') && r.request().method() === 'POST'),
    action(),
  ]);
  await page.waitForFunction(() => document.getElementById('save-status').dataset.state !== 'saving');
  return { request: response.request(), status: response.status(), body: await response.json() };
}

// ---------------------------------------------------------------- tour sites made by hand

/**
 * Writes a JPEG of `width` × `height` through cjpeg. `paintRow(y, row)` fills one row of RGB
 * bytes (row.length = 3 × width).
 */
export function writeJpeg(file, width, height, paintRow, quality = 88) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`, 'latin1');
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y += 1) paintRow(y, pixels.subarray(y * width * 3, (y + 1) * width * 3));
  fs.mkdirSync(path.dirname(file), { recursive: true });
  return new Promise((resolve, reject) => {
    const child = spawn('cjpeg', ['-quality', String(quality), '-optimize', '-outfile', file],
      { stdio: ['pipe', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(file) : reject(new Error(`cjpeg: ${code} ${stderr}`))));
    child.stdin.end(Buffer.concat([header, pixels]));
  });
}

/**
 * A site as the build leaves it, made by hand: the built viewer, `tour-data.json` (an object is
 * written as JSON, a text as it is, null leaves the file out) and further files
 * (site-relative path → Buffer or text).
 */
export function makeViewerSite(dir, doc, files = {}) {
  if (!fs.existsSync(path.join(VIEWER_DIST, 'index.html'))) {
    throw new Error(`the tour viewer is not built: ${VIEWER_DIST} has no index.html (run scripts/setup)`);
  }
  fs.cpSync(VIEWER_DIST, dir, { recursive: true });
  if (doc !== null) {
    fs.writeFileSync(path.join(dir, 'tour-data.json'),
      typeof doc === 'string' ? doc : `${JSON.stringify(doc, null, 2)}\n`);
  }
  // The build always writes the list of tile sets; a hand-made site has none.
  fs.writeFileSync(path.join(dir, 'panorama-tiles.json'), '{"version": 1, "tileTarget": 512, "scenes": {}}\n');
  for (const [relative, body] of Object.entries(files)) {
    const target = path.join(dir, relative);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, body);
  }
  return dir;
}

/**
 * Waits until the panorama is fully on screen, for reading its pixels. The viewer reports a
 * scene as shown as soon as it has set the texture, but it brings its canvas in with a short
 * opacity fade over the page's light background; read during that fade, a colour comes out
 * mixed with white. So: the canvas's opacity is 1 with no transition left, then two frames.
 */
export async function waitForPicture(page, timeout = 30_000) {
  await page.waitForFunction(() => {
    const canvas = document.querySelector('.psv-canvas-container');
    return Boolean(canvas) && getComputedStyle(canvas).opacity === '1' && canvas.getAnimations().length === 0;
  }, null, { timeout });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

/** The colour [r, g, b] of a screenshot of the page at (`fx`, `fy`), fractions of its width and height. */
export async function screenColour(page, fx = 0.5, fy = 0.5) {
  const shot = await page.screenshot({ type: 'png' });
  return page.evaluate(async ({ base64, x, y }) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return [...context.getImageData(Math.floor(image.width * x), Math.floor(image.height * y), 1, 1).data].slice(0, 3);
  }, { base64: shot.toString('base64'), x: fx, y: fy });
}

/** Waits until the viewer shows `scene` (any scene when not given); returns its view. */
export async function waitForScene(page, scene = null, timeout = 30_000) {
  await page.waitForFunction((wanted) => {
    const viewer = window.__kalvoViewer;
    return viewer && viewer.state === 'ready' && (wanted === null || viewer.scene === wanted);
  }, scene, { timeout });
  return page.evaluate(() => window.__kalvoViewer.view());
}
