"""Lokaler Server für diesen Rundgang.

Liefert den Ordner dieses Skripts unter http://127.0.0.1 aus, speichert die Auswahl der
Vorschlagsseite und öffnet den Browser. Braucht nur Python 3 (ab 3.8) mit seiner
Standardbibliothek und nimmt keine Argumente.
"""

import email.utils
import gzip
import json
import os
import re
import socket
import stat
import sys
import tempfile
import threading
import webbrowser
from datetime import datetime
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote

ROOT = os.path.realpath(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"
FIRST_PORT = 8765
PORT_COUNT = 100
SELECTION_ENDPOINT = "_kalvo-selection"
REPORT_MARKER = ".kalvo-route-analysis.json"
SELECTION_FILENAME = "route-selection.json"
SELECTION_TEMP_PREFIX = ".route-selection.json."
MAX_BODY = 1000000
# Largest stored selection that is read: saves of at most MAX_BODY bytes stay far below it.
MAX_STORED = 16 * 1024 * 1024
MAX_DEPTH = 64
IO_TIMEOUT_SECONDS = 5

UNKNOWN_ENDPOINT = "Unbekannter lokaler Endpunkt."
INVALID_SIZE = "Ungültige Datengröße."
INVALID_SELECTION = "Ungültige Auswahl."
FOREIGN_HOST = "Zugriff verweigert: Dieser Server antwortet nur unter seiner lokalen Adresse."
FOREIGN_ORIGIN = (
    "Zugriff verweigert: Die Anfrage stammt nicht von einer Seite dieses lokalen Servers."
)
NOT_JSON = "Zugriff verweigert: Die Auswahl muss als JSON (application/json) gesendet werden."

# Text of the error pages that the static file serving answers with.
ERROR_PAGE_TEXTS = {
    400: "Die Anfrage ist ungültig.",
    404: "Diese Datei gibt es in diesem Rundgang nicht.",
    414: "Die angefragte Adresse ist zu lang.",
    431: "Die Kopfzeilen der Anfrage sind zu groß.",
    501: "Diese Anfragemethode wird nicht unterstützt.",
}

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".htm": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json; charset=utf-8",
    ".map": "application/json; charset=utf-8",
    ".txt": "text/plain; charset=utf-8",
    ".bat": "text/plain; charset=utf-8",
    ".py": "text/plain; charset=utf-8",
    ".sh": "text/plain; charset=utf-8",
    ".xml": "application/xml",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".gif": "image/gif",
    ".webp": "image/webp",
    ".avif": "image/avif",
    ".ico": "image/x-icon",
    ".bmp": "image/bmp",
    ".tif": "image/tiff",
    ".tiff": "image/tiff",
    ".pdf": "application/pdf",
    ".wasm": "application/wasm",
    ".woff": "font/woff",
    ".woff2": "font/woff2",
    ".ttf": "font/ttf",
    ".otf": "font/otf",
    ".mp4": "video/mp4",
    ".webm": "video/webm",
}

# Caching: the viewer's own files carry a hash of their content in their name, so they may be
# kept for good. Tile images may be kept for good only when their address names the tile set's
# version ("?v=..."): every site is served at the same few addresses and photo names repeat
# from shoot to shoot, so a tile kept by its name alone could show another site's picture. The
# tour's and the report's data files and every page are asked again on each use (the
# validators answer that cheaply); the stored selection is never kept.
IMMUTABLE = "public, max-age=31536000, immutable"
REVALIDATE = "no-cache"
NO_STORE = "no-store"
ALWAYS_FRESH = ("tour-data.json", "panorama-tiles.json")
HASHED_VIEWER_FILE = re.compile(r".+-[A-Za-z0-9_-]{8}\.[A-Za-z0-9]+")
# Text files up to this size are sent as gzip to clients that take it; their compressed forms
# are kept up to COMPRESSED_BUDGET bytes in all.
MAX_COMPRESSED_SOURCE = 64 * 1024 * 1024
COMPRESSED_BUDGET = 96 * 1024 * 1024
COMPRESSED_LOCK = threading.Lock()
COMPRESSED = {}

# Saves are written one after the other, so that two saves never interleave.
SAVE_LOCK = threading.Lock()
# Read once while only one thread runs; the temporary file gets the usual file mode.
UMASK = os.umask(0o022)
os.umask(UMASK)


def reject_constant(name):
    raise ValueError("Ungültiger JSON-Wert: " + name)


def finite_float(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise ValueError("Zahl außerhalb des Wertebereichs: " + text)
    return value


class TooDeep(ValueError):
    pass


def nesting_depth(value):
    """Depth of nested objects and lists, counted without recursion."""
    deepest = 0
    pending = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if isinstance(item, dict):
            item = list(item.values())
        if isinstance(item, list):
            deepest = max(deepest, depth)
            pending.extend((child, depth + 1) for child in item)
    return deepest


def parse_json(text):
    """Strict JSON: NaN and infinite numbers are refused, so that everything stored stays JSON,
    and so is nesting deeper than MAX_DEPTH, whose indented form grows with the square of the
    depth and which interpreters of different versions would each cut off elsewhere."""
    value = json.loads(text, parse_constant=reject_constant, parse_float=finite_float)
    if nesting_depth(value) > MAX_DEPTH:
        raise TooDeep()
    return value


def json_bytes(value, line_end="\n"):
    text = json.dumps(value, indent=2, ensure_ascii=False, allow_nan=False) + "\n"
    return text.replace("\n", line_end).encode("utf-8")


def now_text():
    return datetime.now().astimezone().replace(microsecond=0).isoformat()


def is_inside(path, root):
    path = os.path.normcase(path)
    root = os.path.normcase(root)
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def path_component(target):
    """The path of a request target, without query and fragment, also for absolute targets."""
    path = re.split(r"[?#]", target, maxsplit=1)[0]
    if path and not path.startswith("/"):
        scheme_end = path.find("://")
        if scheme_end >= 0:
            slash = path.find("/", scheme_end + 3)
            path = "/" if slash < 0 else path[slash:]
    return path


def path_segments(decoded):
    """Non-empty segments of a decoded path, or None when one may not name a file here: the
    program's own entries (".kalvo-...": an unfinished swap, the run lock, the markers) are no
    part of the site."""
    segments = [segment for segment in decoded.split("/") if segment]
    for segment in segments:
        if segment in (".", "..") or "\0" in segment or segment.startswith(".kalvo-"):
            return None
        if os.name == "nt" and ("\\" in segment or ":" in segment):
            return None
    return segments


def real_path_inside(segments):
    """The real path that the segments name below the root, when it exists and stays inside."""
    real = os.path.realpath(os.path.join(ROOT, *segments))
    if not os.path.exists(real) or not is_inside(real, ROOT):
        return None
    return real


def selection_directory(target):
    """The report folder of an endpoint request, or None when the request is none."""
    segments = path_segments(unquote(path_component(target), errors="replace"))
    if not segments or segments[-1] != SELECTION_ENDPOINT:
        return None
    folder = real_path_inside(segments[:-1])
    if folder is None or not os.path.isfile(os.path.join(folder, REPORT_MARKER)):
        return None
    return folder


def read_stored_bytes(path):
    """The bytes of a regular file of the site at `path`, or None: a link (out of the site or
    not) is never followed, and a file larger than any selection this program saves is not
    read."""
    if os.path.islink(path) or not is_inside(os.path.realpath(path), ROOT):
        return None
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    descriptor = os.open(path, flags)
    with os.fdopen(descriptor, "rb") as stored:
        status = os.fstat(stored.fileno())
        if not stat.S_ISREG(status.st_mode) or status.st_size > MAX_STORED:
            return None
        data = stored.read(MAX_STORED + 1)
    return data if len(data) <= MAX_STORED else None


def load_stored_selection(folder):
    """The stored selection as it is, or an empty object when it cannot be read as JSON."""
    try:
        # Under the save lock: on Windows a file that is open cannot be replaced.
        with SAVE_LOCK:
            data = read_stored_bytes(os.path.join(folder, SELECTION_FILENAME))
        if data is None:
            return {}
        value = parse_json(data.decode("utf-8"))
        json_bytes(value)  # unpaired surrogates read from escapes have no UTF-8 form
        return value
    except (OSError, ValueError, RecursionError, MemoryError):
        return {}


def fsync_folder(folder):
    """Makes the replacement itself durable where the system allows it; the file is in place
    either way, so a folder that cannot be synced is no failure."""
    if os.name == "nt":
        return
    try:
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
    except OSError:
        pass


def store_selection(folder, data):
    """Writes `data` through a temporary file of its own and puts it in place in one step."""
    with SAVE_LOCK:
        descriptor, temp_path = tempfile.mkstemp(
            prefix=SELECTION_TEMP_PREFIX, suffix=".tmp", dir=folder
        )
        try:
            with os.fdopen(descriptor, "wb") as temp:
                if hasattr(os, "fchmod"):
                    os.fchmod(temp.fileno(), 0o666 & ~UMASK)
                temp.write(data)
                temp.flush()
                os.fsync(temp.fileno())
            os.replace(temp_path, os.path.join(folder, SELECTION_FILENAME))
        except BaseException:
            try:
                os.remove(temp_path)
            except OSError:
                pass
            raise
        fsync_folder(folder)


def names_version(target):
    query = target.split("?", 1)[1].split("#", 1)[0] if "?" in target else ""
    return any(param.startswith("v=") and len(param) > 2 for param in query.split("&"))


def cache_policy(segments, target):
    if not segments:
        return REVALIDATE
    name = segments[-1]
    if name in ALWAYS_FRESH:
        return REVALIDATE
    if name == SELECTION_FILENAME:
        return NO_STORE
    if len(segments) == 2 and segments[0] == "viewer" and HASHED_VIEWER_FILE.fullmatch(name):
        return IMMUTABLE
    if len(segments) >= 3 and segments[0] == "panoramas" and names_version(target):
        if any(folder.endswith(".tiles") and len(folder) > 6 for folder in segments[1:-1]):
            return IMMUTABLE
    return REVALIDATE


def is_compressible(content_type):
    return (
        content_type.startswith("text/")
        or content_type.startswith("application/json")
        or content_type.startswith("application/xml")
        or content_type == "image/svg+xml"
    )


def accepts_gzip(header):
    """Whether Accept-Encoding names gzip (or "*") without q=0."""
    for entry in (header or "").lower().split(","):
        name, _, params = entry.partition(";")
        if name.strip() not in ("gzip", "x-gzip", "*"):
            continue
        params = params.strip()
        if not params.startswith("q="):
            return True
        return params[2:].strip().strip("0.") != ""
    return False


def none_match_hits(header, tag):
    for entry in header.split(","):
        entry = entry.strip()
        if entry == "*":
            return True
        if entry.startswith("W/"):
            entry = entry[2:]
        if entry == tag:
            return True
    return False


def version_tag(status):
    """Size, modification time and file identity: a replaced file gets another tag."""
    return "%x-%x-%x" % (status.st_size, status.st_mtime_ns, status.st_ino)


def compressed_form(path, handle, status):
    """The gzip form of an open file, made once per version; None when the file changed."""
    key = (path, version_tag(status))
    with COMPRESSED_LOCK:
        found = COMPRESSED.get(key)
        if found is not None:
            return found
        data = handle.read(status.st_size + 1)
        handle.seek(0)
        if len(data) != status.st_size:
            return None
        packed = gzip.compress(data, compresslevel=6, mtime=0)
        if len(packed) <= COMPRESSED_BUDGET:
            used = sum(len(value) for value in COMPRESSED.values())
            while COMPRESSED and used + len(packed) > COMPRESSED_BUDGET:
                oldest = next(iter(COMPRESSED))
                used -= len(COMPRESSED.pop(oldest))
            COMPRESSED[key] = packed
        return packed


class QuietHandler(SimpleHTTPRequestHandler):
    """Static files of the root, the selection endpoint, JSON answers and no log lines."""

    selection_endpoint = SELECTION_ENDPOINT
    # A connection that stays silent is given up instead of holding a thread.
    timeout = IO_TIMEOUT_SECONDS
    error_message_format = (
        '<!DOCTYPE html>\n<html lang="de"><head><meta charset="utf-8">'
        "<title>%(code)d</title></head>\n<body><h1>%(code)d</h1><p>%(explain)s</p></body></html>\n"
    )

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, format, *args):
        pass

    def send_error(self, code, message=None, explain=None):
        explain = ERROR_PAGE_TEXTS.get(code, "Die Anfrage ist fehlgeschlagen.")
        super().send_error(code, message, explain)

    def send_header(self, keyword, value):
        if keyword.lower() != "connection":  # said once, by end_headers
            super().send_header(keyword, value)

    def end_headers(self):
        # One request per connection: a refused request's unread body is never taken for a
        # second request, and clients are told so.
        super().send_header("Connection", "close")
        super().send_header("X-Content-Type-Options", "nosniff")
        super().end_headers()

    # --- checks -----------------------------------------------------------------------------

    def own_port(self):
        return self.server.server_address[1]

    def host_allowed(self):
        hosts = self.headers.get_all("Host") or []
        if len(hosts) != 1:
            return False
        host = hosts[0].strip().lower()
        port = ":%d" % self.own_port()
        return host in (HOST + port, "localhost" + port)

    def origin_allowed(self):
        """Only pages of this server may use the endpoint; clients without Origin pass."""
        origins = self.headers.get_all("Origin") or []
        if not origins:
            return True
        if len(origins) != 1:
            return False
        port = ":%d" % self.own_port()
        return origins[0].strip().lower() in ("http://" + HOST + port, "http://localhost" + port)

    def is_json_content(self):
        types = self.headers.get_all("Content-Type") or []
        return len(types) == 1 and types[0].split(";")[0].strip().lower() == "application/json"

    # --- answers ----------------------------------------------------------------------------

    def send_json(self, status, value):
        body = json_bytes(value)
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def send_failure(self, status, message):
        self.send_json(status, {"error": message})

    # --- methods ----------------------------------------------------------------------------

    def do_GET(self):
        if not self.host_allowed():
            self.send_failure(403, FOREIGN_HOST)
            return
        folder = selection_directory(self.path)
        if folder is None:
            self.answer_static(with_body=True)
        elif not self.origin_allowed():
            self.send_failure(403, FOREIGN_ORIGIN)
        else:
            self.send_json(200, load_stored_selection(folder))

    def do_HEAD(self):
        if not self.host_allowed():
            self.send_failure(403, FOREIGN_HOST)
            return
        self.answer_static(with_body=False)

    def do_POST(self):
        if not self.host_allowed():
            self.send_failure(403, FOREIGN_HOST)
            return
        folder = selection_directory(self.path)
        if folder is None:
            self.send_failure(404, UNKNOWN_ENDPOINT)
            return
        if not self.origin_allowed():
            self.send_failure(403, FOREIGN_ORIGIN)
            return
        if not self.is_json_content():
            self.send_failure(403, NOT_JSON)
            return
        lengths = self.headers.get_all("Content-Length") or ["0"]
        if len(lengths) != 1 or self.headers.get("Transfer-Encoding") is not None:
            self.send_failure(400, INVALID_SIZE)
            return
        if not re.fullmatch(r"[ \t]*[+-]?[0-9]+[ \t]*", lengths[0]):
            self.send_failure(
                400, "Die Längenangabe (Content-Length) ist keine ganze Zahl: %r" % lengths[0]
            )
            return
        length = int(lengths[0])
        if length <= 0 or length > MAX_BODY:
            self.send_failure(400, INVALID_SIZE)
            return
        body = self.rfile.read(length)
        if len(body) != length:
            self.send_failure(400, "Die gesendeten Daten sind unvollständig.")
            return
        self.store(folder, body)

    def store(self, folder, body):
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            self.send_failure(400, "Die gesendeten Daten sind kein gültiger UTF-8-Text.")
            return
        try:
            payload = parse_json(text)
        except json.JSONDecodeError as error:
            self.send_failure(
                400,
                "Die gesendeten Daten sind kein gültiges JSON (Zeile %d, Spalte %d)."
                % (error.lineno, error.colno),
            )
            return
        except (RecursionError, TooDeep):
            self.send_failure(400, "Die gesendeten Daten sind zu tief verschachtelt.")
            return
        except ValueError as error:
            self.send_failure(400, "Die gesendeten Daten sind kein gültiges JSON: %s" % error)
            return
        if not isinstance(payload, dict):
            self.send_failure(400, INVALID_SELECTION)
            return
        payload["schemaVersion"] = 1
        payload["updatedAt"] = now_text()
        try:
            data = json_bytes(payload, os.linesep)
        except (ValueError, RecursionError):
            # Unpaired surrogates from escapes such as "\ud800" have no UTF-8 form.
            self.send_failure(400, "Die gesendeten Daten lassen sich nicht als JSON speichern.")
            return
        try:
            store_selection(folder, data)
        except OSError as error:
            reason = error.strerror or str(error)
            self.send_failure(400, "Die Auswahl konnte nicht gespeichert werden: %s" % reason)
            return
        self.send_json(200, payload)

    # --- static files -----------------------------------------------------------------------

    def answer_static(self, with_body):
        """Files by their real path inside the root; a folder answers with its "index.html"."""
        decoded = unquote(path_component(self.path), errors="replace")
        segments = path_segments(decoded)
        real = None if segments is None else real_path_inside(segments)
        slash_end = decoded == "" or decoded.endswith("/")
        if real is not None and os.path.isdir(real):
            if not slash_end:
                self.redirect_to_folder(segments)
                return
            real = real_path_inside(segments + ["index.html"])
        elif slash_end:
            real = None  # a file named with a final slash
        if real is None or not os.path.isfile(real):
            self.send_error(404)
            return
        policy = REVALIDATE if slash_end else cache_policy(segments, self.path)
        self.send_file(real, with_body, policy)

    def redirect_to_folder(self, segments):
        query = ""
        if "?" in self.path:
            query = "?" + self.path.split("?", 1)[1].split("#", 1)[0]
        location = "".join("/" + quote(segment, safe="") for segment in segments)
        self.send_response(301)
        self.send_header("Location", location + "/" + query)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_file(self, path, with_body, cache_control):
        """The file, as gzip when the client takes it and it is text (never for a range), or
        304 when the client's copy named by ETag or Last-Modified is current."""
        try:
            handle = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with handle:
            status = os.fstat(handle.fileno())
            extension = os.path.splitext(path)[1].lower()
            content_type = CONTENT_TYPES.get(extension, "application/octet-stream")
            compressible = is_compressible(content_type)
            packed = None
            if (
                compressible
                and 0 < status.st_size <= MAX_COMPRESSED_SOURCE
                and self.headers.get("Range") is None
                and accepts_gzip(self.headers.get("Accept-Encoding"))
            ):
                packed = compressed_form(path, handle, status)
            tag = '"%s%s"' % (version_tag(status), "-gz" if packed is not None else "")
            modified = int(status.st_mtime)
            current = False
            if self.headers.get("If-None-Match") is not None:
                current = none_match_hits(self.headers.get("If-None-Match"), tag)
            elif self.headers.get("If-Modified-Since") is not None:
                try:
                    since = email.utils.parsedate_to_datetime(self.headers["If-Modified-Since"])
                    current = since.tzinfo is not None and modified <= int(since.timestamp())
                except (TypeError, ValueError, IndexError, OverflowError):
                    current = False
            self.send_response(304 if current else 200)
            if not current:
                self.send_header("Content-Type", content_type)
                length = len(packed) if packed is not None else status.st_size
                self.send_header("Content-Length", str(length))
                if packed is not None:
                    self.send_header("Content-Encoding", "gzip")
            self.send_header("ETag", tag)
            self.send_header("Last-Modified", email.utils.formatdate(modified, usegmt=True))
            self.send_header("Cache-Control", cache_control)
            if compressible:
                self.send_header("Vary", "Accept-Encoding")
            self.end_headers()
            if not with_body or current:
                return
            if packed is not None:
                self.wfile.write(packed)
            else:
                self.copyfile(handle, self.wfile)


class QuietServer(ThreadingHTTPServer):
    """Answers every request on its own thread and reports no failures on the console."""

    daemon_threads = True
    allow_reuse_address = os.name != "nt"
    # Connections waiting to be accepted; the default of 5 drops some when a page asks for
    # many files at once, each on a connection of its own.
    request_queue_size = 128

    def server_bind(self):
        if os.name == "nt" and hasattr(socket, "SO_EXCLUSIVEADDRUSE"):
            # No other program may take over the port while this server holds it.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE, 1)
        super().server_bind()

    def handle_error(self, request, client_address):
        pass


def port_can_be_bound(port):
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if os.name != "nt":
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((HOST, port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def create_server():
    """The server on the first free port from 8765; a port taken meanwhile moves on."""
    for port in range(FIRST_PORT, FIRST_PORT + PORT_COUNT):
        if not port_can_be_bound(port):
            continue
        try:
            return QuietServer((HOST, port), QuietHandler)
        except OSError:
            continue
    raise SystemExit("Kein freier lokaler Port gefunden")


def open_browser(address):
    try:
        webbrowser.open(address)
    except Exception:
        pass


def main():
    # A site that a build left half swapped is not served; the program finishes it.
    if os.path.lexists(os.path.join(ROOT, ".kalvo-tausch")):
        sys.stderr.write(
            "Die Website wurde von einem abgebrochenen Lauf nur zum Teil ausgetauscht: %s. "
            "Ein erneuter Start von \u201ebuild\u201c mit diesem Ausgabeordner (oder "
            "\u201eserve\u201c des Kalvo-Rundgang Generators) stellt sie fertig.\n" % ROOT)
        return 2
    server = create_server()
    address = "http://%s:%d/" % (HOST, server.server_address[1])
    timer = threading.Timer(0.5, open_browser, args=(address,))
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
