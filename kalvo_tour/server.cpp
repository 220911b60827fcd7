#include "kalvo_tour/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <zlib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/output_folders.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/json.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Most workers answering at once. Workers start as connections need them; a connection holds
// one for at most kRequestDeadline plus kAnswerDeadline, so many slow or idle connections
// cannot keep an ordinary request waiting.
constexpr std::size_t kMaxWorkers = 256;
// Connections waiting to be accepted.
constexpr int kListenBacklog = 128;
// Seconds a connection may stay silent while a request is read or an answer is written.
constexpr time_t kIoTimeoutSeconds = 5;
// The whole request (line, headers and body) must arrive within this time after the connection
// was accepted, however steadily it trickles in.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// The whole answer must be taken by the client within this time.
constexpr auto kAnswerDeadline = std::chrono::seconds(60);
// Waits are cut into steps of this length, so that stopping the server ends them soon.
constexpr auto kWaitStep = std::chrono::milliseconds(100);
// Bytes handed to the socket per step when a file is sent.
constexpr std::size_t kFileChunk = 64 * 1024;

const char* const kUnknownEndpoint = "Unbekannter lokaler Endpunkt.";
const char* const kInvalidSize = "Ungültige Datengröße.";
const char* const kForeignHost =
    "Zugriff verweigert: Dieser Server antwortet nur unter seiner lokalen Adresse.";
const char* const kForeignOrigin =
    "Zugriff verweigert: Die Anfrage stammt nicht von einer Seite dieses lokalen Servers.";
const char* const kNotJson =
    "Zugriff verweigert: Die Auswahl muss als JSON (application/json) gesendet werden.";
const char* const kUnsupportedMethod = "Diese Anfragemethode wird nicht unterstützt.";
const char* const kInternalError = "Interner Fehler des lokalen Servers.";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// --- Request paths --------------------------------------------------------------------------

// The path component of a request target: without query and fragment; for an absolute target
// ("http://host/path") the part after the authority.
std::string_view path_component(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.empty() && path.front() != '/') {
    const auto scheme_end = path.find("://");
    if (scheme_end != std::string_view::npos) {
      const auto slash = path.find('/', scheme_end + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  return path;
}

std::string_view query_component(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  const auto hash = target.find('#', question);
  return target.substr(question, hash == std::string_view::npos ? hash : hash - question);
}

// Decoded, non-empty segments of the path, or nullopt when a segment is "." or ".." or holds a
// byte that no file name can hold, or names one of the program's own entries (".kalvo-…": the
// folder swap's staging and retired folders, its record, the run lock, the markers), which are
// no part of what a folder serves.
std::optional<std::vector<std::string>> path_segments(const std::string& decoded) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    std::string segment = decoded.substr(start, slash - start);
    if (!segment.empty()) {
      if (segment == "." || segment == ".." || segment.find('\0') != std::string::npos ||
          segment.rfind(".kalvo-", 0) == 0)
        return std::nullopt;
      segments.push_back(std::move(segment));
    }
    start = slash + 1;
  }
  return segments;
}

fs::path join_segments(const fs::path& root, const std::vector<std::string>& segments,
                       std::size_t count) {
  fs::path joined = root;
  for (std::size_t i = 0; i < count; ++i) joined /= segments[i];
  return joined;
}

// The real path of `path` when it exists and lies inside `root`.
std::optional<fs::path> real_path_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || !is_same_or_inside(real, root)) return std::nullopt;
  return real;
}

std::string percent_encode_segment(std::string_view segment) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// --- Answers ----------------------------------------------------------------------------------

void send_json(httplib::Response& res, int status, const Json& doc) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json_text(doc, JsonStyle::Indented) + "\n", "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  Json doc = Json::object();
  doc["error"] = sanitize_utf8(message);  // paths in messages may hold any bytes
  send_json(res, status, doc);
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".bat", "text/plain; charset=utf-8"},
      {".py", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  const auto found = kTypes.find(lower_ascii(path_text(file.extension())));
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// --- Static files: validators, caching and compression -------------------------------------

// Text files larger than this are sent as they are: compressing them would hold too much memory.
constexpr std::uintmax_t kMaxCompressedSource = 64ull * 1024 * 1024;
// Compressed forms kept for later requests, in bytes of compressed text in all.
constexpr std::size_t kCompressedCacheBudget = 96 * 1024 * 1024;

const char* const kImmutable = "public, max-age=31536000, immutable";
const char* const kRevalidate = "no-cache";
const char* const kNoStore = "no-store";

// What identifies one version of a file: size, modification time and file identity. A file
// replaced by a rebuild, or another site served on the same port later, gives another tag.
struct FileVersion {
  std::uintmax_t size = 0;
  time_t mtime_seconds = 0;
  std::string tag;  // without quotes and without the encoding suffix
};

std::optional<FileVersion> file_version(const fs::path& file) {
  struct stat facts {};
  if (::stat(file.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  FileVersion version;
  version.size = static_cast<std::uintmax_t>(facts.st_size);
  version.mtime_seconds = facts.st_mtim.tv_sec;
  const auto mtime_ns = static_cast<unsigned long long>(facts.st_mtim.tv_sec) * 1000000000ull +
                        static_cast<unsigned long long>(facts.st_mtim.tv_nsec);
  char text[80];
  std::snprintf(text, sizeof(text), "%llx-%llx-%llx",
                static_cast<unsigned long long>(facts.st_size), mtime_ns,
                static_cast<unsigned long long>(facts.st_ino));
  version.tag = text;
  return version;
}

// HTTP dates use English names whatever the process's locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string http_date(time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kWeekdays[parts.tm_wday % 7], parts.tm_mday, kMonths[parts.tm_mon % 12],
                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt otherwise.
std::optional<time_t> parse_http_date(const std::string& text) {
  char weekday[4] = {};
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday,
                  &day, month, &year, &hour, &minute, &second, &used) != 7 ||
      static_cast<std::size_t>(used) != text.size())
    return std::nullopt;
  std::tm parts{};
  parts.tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(month) == kMonths[i]) parts.tm_mon = i;
  if (parts.tm_mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  parts.tm_mday = day;
  parts.tm_year = year - 1900;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return ::timegm(&parts);
}

bool is_compressible(const std::string& content_type) {
  return content_type.rfind("text/", 0) == 0 ||
         content_type.rfind("application/json", 0) == 0 ||
         content_type.rfind("application/xml", 0) == 0 || content_type == "image/svg+xml";
}

// Whether the client takes gzip: a "gzip" (or "*") entry of Accept-Encoding without q=0.
bool accepts_gzip(const httplib::Request& req) {
  const std::string header = lower_ascii(req.get_header_value("Accept-Encoding"));
  std::size_t start = 0;
  while (start <= header.size()) {
    auto comma = header.find(',', start);
    if (comma == std::string::npos) comma = header.size();
    const std::string entry = header.substr(start, comma - start);
    start = comma + 1;
    const auto semicolon = entry.find(';');
    const std::string name = trim_ascii(entry.substr(0, semicolon));
    if (name != "gzip" && name != "x-gzip" && name != "*") continue;
    if (semicolon == std::string::npos) return true;
    const std::string params = trim_ascii(entry.substr(semicolon + 1));
    if (params.rfind("q=", 0) != 0) return true;
    const std::string q = trim_ascii(params.substr(2));
    return q.find_first_not_of("0.") != std::string::npos;  // "0", "0.0", "0.000" refuse
  }
  return false;
}

// Whether one of the entity tags of If-None-Match names `tag` (weak comparison) or is "*".
bool none_match_hits(const std::string& header, const std::string& tag) {
  std::size_t start = 0;
  while (start <= header.size()) {
    auto comma = header.find(',', start);
    if (comma == std::string::npos) comma = header.size();
    std::string entry = trim_ascii(std::string_view(header).substr(start, comma - start));
    start = comma + 1;
    if (entry == "*") return true;
    if (entry.rfind("W/", 0) == 0) entry = entry.substr(2);
    if (entry == tag) return true;
  }
  return false;
}

// Whether the query names a version ("v=..."), as the viewer adds to tile addresses.
bool names_version(std::string_view query) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.size() > 2 && param.substr(0, 2) == "v=") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// How long a browser may keep a file. The viewer's own files carry a hash of their content in
// their name, so they are kept for good. Tile images are kept for good only when their address
// names the tile set's version: every site is served at the same few addresses, and two sites
// have tile sets under the same name (photo names repeat from shoot to shoot), so a tile kept by
// its name alone could show another site's picture. The tour's and the report's data files
// always come fresh; everything else is asked again each time, which the validators answer
// cheaply.
const char* cache_policy(const std::vector<std::string>& segments, std::string_view query) {
  if (segments.empty()) return kRevalidate;
  const std::string& name = segments.back();
  if (name == "tour-data.json" || name == "panorama-tiles.json") return kRevalidate;
  if (name == SELECTION_FILENAME) return kNoStore;
  if (segments.size() == 2 && segments[0] == "viewer") {
    static const std::regex kHashed(R"(.+-[A-Za-z0-9_-]{8}\.[A-Za-z0-9]+)");
    if (std::regex_match(name, kHashed)) return kImmutable;
  }
  if (segments.size() >= 3 && segments[0] == "panoramas" && names_version(query)) {
    for (std::size_t i = 1; i + 1 < segments.size(); ++i) {
      const std::string& folder = segments[i];
      if (folder.size() > 6 && folder.compare(folder.size() - 6, 6, ".tiles") == 0)
        return kImmutable;
    }
  }
  return kRevalidate;
}

std::optional<std::string> gzip_bytes(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

// Compressed forms of served files by path and version, so that a file is compressed once per
// version; the oldest entries leave first when the budget is full. Compression runs under the
// lock, so that parallel requests for one file wait for a single compression.
class CompressedCache {
 public:
  std::shared_ptr<const std::string> get(const fs::path& file, const FileVersion& version) {
    const std::string key = path_text(file) + '\n' + version.tag;
    std::lock_guard<std::mutex> guard(mutex_);
    if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
    std::string data;
    {
      std::ifstream in(file, std::ios::binary);
      if (!in) return nullptr;
      data.resize(static_cast<std::size_t>(version.size));
      in.read(data.data(), static_cast<std::streamsize>(data.size()));
      // A file that changed while it was read is sent as it is.
      if (in.gcount() != static_cast<std::streamsize>(data.size())) return nullptr;
      if (in.peek() != std::char_traits<char>::eof()) return nullptr;
    }
    auto compressed = gzip_bytes(data);
    if (!compressed) return nullptr;
    auto entry = std::make_shared<const std::string>(std::move(*compressed));
    if (entry->size() > kCompressedCacheBudget) return entry;
    while (!order_.empty() && used_ + entry->size() > kCompressedCacheBudget) {
      const auto oldest = entries_.find(order_.front());
      if (oldest != entries_.end()) {
        used_ -= oldest->second->size();
        entries_.erase(oldest);
      }
      order_.pop_front();
    }
    entries_.emplace(key, entry);
    order_.push_back(key);
    used_ += entry->size();
    return entry;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> entries_;
  std::deque<std::string> order_;
  std::size_t used_ = 0;
};

// Answers a file: "304 Not Modified" when the client's copy is current, else the file, as gzip
// when the client takes it and the file is text (and no range was asked for). The library adds
// the length and ranges, and leaves out the body for HEAD.
bool send_file(const httplib::Request& req, httplib::Response& res, const fs::path& file,
               const char* cache_control, CompressedCache& cache) {
  const auto version = file_version(file);
  if (!version) return false;
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*stream) return false;
  const std::string type = content_type_for(file);
  const bool compressible = is_compressible(type);
  std::shared_ptr<const std::string> compressed;
  if (compressible && version->size > 0 && version->size <= kMaxCompressedSource &&
      !req.has_header("Range") && accepts_gzip(req))
    compressed = cache.get(file, *version);
  const std::string etag = "\"" + version->tag + (compressed ? "-gz" : "") + "\"";

  res.set_header("Cache-Control", cache_control);
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", http_date(version->mtime_seconds));
  if (compressible) res.set_header("Vary", "Accept-Encoding");

  bool current = false;
  if (req.has_header("If-None-Match")) {
    current = none_match_hits(req.get_header_value("If-None-Match"), etag);
  } else if (req.has_header("If-Modified-Since")) {
    const auto since = parse_http_date(trim_ascii(req.get_header_value("If-Modified-Since")));
    current = since && version->mtime_seconds <= *since;
  }
  if (current) {
    res.status = 304;
    return true;
  }

  if (compressed) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content_provider(
        compressed->size(), type,
        [compressed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(compressed->data() + offset, std::min(length, kFileChunk));
        });
    res.status = 200;
    return true;
  }
  res.status = -1;  // 200 or 206, as the ranges decide
  if (version->size == 0) {
    res.set_content(std::string(), type);
    return true;
  }
  res.set_content_provider(
      static_cast<std::size_t>(version->size), type,
      [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(length, kFileChunk));
        stream->clear();
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = stream->gcount();
        // A file that shrank while it was sent ends the answer instead of looping.
        return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
  return true;
}

// A well-formed request line whose method is none of those the library parses.
bool is_unknown_method(const httplib::Request& req) {
  static const char* const kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  if (req.method.empty() || req.target.empty()) return false;
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return false;
  for (const char* known : kKnown)
    if (req.method == known) return false;
  const std::string_view token_marks = "!#$%&'*+-.^_`|~";
  return std::all_of(req.method.begin(), req.method.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           token_marks.find(c) != std::string_view::npos;
  });
}

// --- Saves ------------------------------------------------------------------------------------

// One lock per report folder keeps two saves from sharing the temporary file at once.
std::mutex& folder_lock(const fs::path& report_dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto& lock = locks[path_text(report_dir)];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

std::string json_error_message(std::string_view text, std::size_t byte) {
  return "Die gesendeten Daten sind kein gültiges JSON (" + json_error_position(text, byte) + ").";
}

// --- Binding ----------------------------------------------------------------------------------

bool port_in_range(int port) { return port >= 1 && port <= 65535; }

// Binds a probe socket the way the server binds (address reuse on, port sharing off), then
// closes it: a port that anyone listens on fails, whatever options they set, while a port that
// only old connections linger on counts as free.
bool port_can_be_bound(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, LOOPBACK_ADDRESS, &address.sin_addr);
  const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(sock);
  return bound;
}

int first_free_port(int first, int last) {
  for (int port = first; port <= last; ++port)
    if (port_in_range(port) && port_can_be_bound(port)) return port;
  fail_run("Kein freier lokaler Port gefunden.");
}

std::string bind_failure_reason(int error) {
  switch (error) {
    case EADDRINUSE:
      return "Der Port wird bereits verwendet.";
    case EACCES:
      return "Keine Berechtigung für diesen Port.";
    case EADDRNOTAVAIL:
      return "Die Adresse ist nicht verfügbar.";
    default:
      return "Systemfehler " + std::to_string(error) + ".";
  }
}

// --- Connections -------------------------------------------------------------------------------

// Workers that start as connections need them, up to a limit, and stay for later connections.
class WorkerPool final : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t max_workers) : max_workers_(max_workers) {}

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && workers_.size() < max_workers_) {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          // No thread to be had: the job waits for a worker that is there already.
        }
      }
    }
    ready_.notify_one();
  }

  // Called once the accept loop has ended; jobs still queued are run before the workers end.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// One accepted connection. Every wait is bounded by the silence limit and by a deadline for the
// whole request (reading) or the whole answer (writing), and ends when the server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const std::atomic<socket_t>& listener)
      : sock_(sock),
        listener_(listener),
        request_deadline_(SteadyClock::now() + kRequestDeadline) {}

  bool is_readable() const override { return buffered() > 0 || wait_for(POLLIN); }

  bool is_writable() const override { return wait_for(POLLOUT); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (buffered() == 0) {
      if (!wait_for(POLLIN)) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof(buffer_), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t taken = std::min(size, buffered());
    std::copy_n(buffer_ + begin_, taken, ptr);
    begin_ += taken;
    return static_cast<ssize_t>(taken);
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!wait_for(POLLOUT)) return -1;
    const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::size_t buffered() const { return end_ - begin_; }

  // Waits until the socket is ready for `events`; false on silence, a passed deadline, a
  // closed or failed connection, or a stopping server.
  bool wait_for(short events) const {
    const auto now = SteadyClock::now();
    SteadyClock::time_point deadline;
    if (events == POLLIN) {
      deadline = request_deadline_;
    } else {
      // The answer's time starts with its first byte.
      if (!answer_deadline_) answer_deadline_ = now + kAnswerDeadline;
      deadline = *answer_deadline_;
    }
    deadline = std::min(deadline, now + std::chrono::seconds(kIoTimeoutSeconds));
    for (;;) {
      if (listener_ == INVALID_SOCKET) return false;
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<SteadyClock::duration>(left, kWaitStep));
      pollfd ready{sock_, events, 0};
      const int result = ::poll(&ready, 1, static_cast<int>(step.count()) + 1);
      if (result < 0 && errno != EINTR) return false;
      if (result > 0) {
        if (ready.revents & (POLLERR | POLLNVAL)) return false;
        if (events == POLLOUT && (ready.revents & POLLHUP)) return false;
        return true;  // readable includes the end of the stream, which read() then reports
      }
    }
  }

  template <typename Query>
  void address_of(Query query, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (query(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_INET)
      return;
    const auto& inet = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &inet.sin_addr, text, sizeof(text));
    ip = text;
    port = ntohs(inet.sin_port);
  }

  int sock_;
  const std::atomic<socket_t>& listener_;
  SteadyClock::time_point request_deadline_;
  mutable std::optional<SteadyClock::time_point> answer_deadline_;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The library's server with our own connection handling, on a growing pool of workers: the
// library calls process_and_close_socket for every accepted connection. One request per
// connection, read and answered under the deadlines of ConnectionStream: a refused request's
// unread body can never be taken for a second request, and no idle connection keeps a worker.
class HttpServer final : public httplib::Server {
 public:
  HttpServer() {
    new_task_queue = [] { return new WorkerPool(kMaxWorkers); };
    // Address reuse lets a restarted server take its port while old connections linger, but
    // never lets two listeners share a port (the library's default would allow that).
    set_socket_options([](socket_t sock) {
      const int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    });
  }

  // Binds and listens with a backlog that holds a burst of connections.
  bool bind_and_listen(int port) {
    if (!bind_to_port(LOOPBACK_ADDRESS, port)) return false;
    ::listen(svr_sock_, kListenBacklog);
    return true;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool closed = false;
    bool ok;
    {
      ConnectionStream stream(sock, svr_sock_);
      ok = process_request(stream, /*close_connection=*/true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

void open_in_browser(const std::string& address) {
#ifdef __APPLE__
  const char* opener_name = "open";
#else
  const char* opener_name = "xdg-open";
#endif
  try {
    if (const auto opener = find_executable(opener_name))
      spawn_detached({path_text(*opener), address});
  } catch (const std::exception&) {
    // Without a desktop opener the address line is all the user needs.
  }
}

}  // namespace

// --- Public helpers ---------------------------------------------------------------------------

namespace detail {

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return sanitize_utf8(bytes);
}

std::optional<fs::path> selection_directory(const fs::path& root, std::string_view target) {
  const auto segments = path_segments(percent_decode(path_component(target)));
  if (!segments || segments->empty() || segments->back() != SELECTION_ENDPOINT)
    return std::nullopt;
  const auto folder = real_path_inside(join_segments(root, *segments, segments->size() - 1), root);
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*folder / REPORT_MARKER, ec)) return std::nullopt;
  return folder;
}

long long parse_content_length(std::string_view text) {
  constexpr long long kSaturated = 1'000'000'000'000'000LL;
  const std::string trimmed = trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) {
    negative = trimmed[i] == '-';
    ++i;
  }
  if (i == trimmed.size()) return 0;
  long long value = 0;
  for (; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c < '0' || c > '9') return 0;
    value = std::min(kSaturated, value * 10 + (c - '0'));
  }
  return negative ? -value : value;
}

}  // namespace detail

int find_free_port(int start) { return first_free_port(start, start + PORT_SEARCH_SPAN - 1); }

// --- Request handling -------------------------------------------------------------------------

/// Answers the requests of one served folder: static files below the root, the selection
/// endpoint for GET and POST, JSON answers, and refusals of requests from foreign pages.
/// Writes nothing to the console.
class QuietHandler {
 public:
  QuietHandler(fs::path root, int port) : root_(std::move(root)), port_(port) {}

  /// Everything except reading and storing an endpoint POST's body. Handled means answered.
  httplib::Server::HandlerResponse route(const httplib::Request& req, httplib::Response& res) {
    using Outcome = httplib::Server::HandlerResponse;
    if (!host_allowed(req)) {
      send_error(res, 403, kForeignHost);
      return Outcome::Handled;
    }
    if (req.method == "GET" || req.method == "HEAD") {
      answer_get(req, res);
      return Outcome::Handled;
    }
    if (req.method != "POST") {
      send_error(res, 501, kUnsupportedMethod);
      return Outcome::Handled;
    }
    if (!detail::selection_directory(root_, req.target)) {
      send_error(res, 404, kUnknownEndpoint);
      return Outcome::Handled;
    }
    if (!origin_allowed(req)) {
      send_error(res, 403, kForeignOrigin);
      return Outcome::Handled;
    }
    if (!is_json_content(req)) {
      send_error(res, 403, kNotJson);
      return Outcome::Handled;
    }
    // Refused before a byte of the body is read: chunked, missing, bad or oversized lengths.
    const bool chunked = req.has_header("Transfer-Encoding");
    const long long length = req.get_header_value_count("Content-Length") == 1
                                 ? detail::parse_content_length(
                                       req.get_header_value("Content-Length"))
                                 : 0;
    if (chunked || length <= 0 || length > MAX_SELECTION_BODY) {
      send_error(res, 400, kInvalidSize);
      return Outcome::Handled;
    }
    return Outcome::Unhandled;  // The library reads the body, then store() runs.
  }

  /// An endpoint POST whose body has been read.
  void store(const httplib::Request& req, httplib::Response& res) {
    const auto folder = detail::selection_directory(root_, req.target);
    if (!folder) {
      send_error(res, 404, kUnknownEndpoint);
      return;
    }
    if (sanitize_utf8(req.body) != req.body) {
      send_error(res, 400, "Die gesendeten Daten sind kein gültiger UTF-8-Text.");
      return;
    }
    Json payload;
    try {
      payload = parse_json(req.body);
    } catch (const JsonParseError& e) {
      send_error(res, 400, json_error_message(req.body, e.byte()));
      return;
    }
    try {
      std::lock_guard<std::mutex> guard(folder_lock(*folder));
      send_json(res, 200, write_selection(*folder, payload));
    } catch (const Error& e) {
      send_error(res, 400, e.what());
    } catch (const std::exception&) {
      send_error(res, 400, "Die Auswahl konnte nicht gespeichert werden.");
    }
  }

 private:
  bool host_allowed(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = lower_ascii(trim_ascii(req.get_header_value("Host")));
    const std::string port = ":" + std::to_string(port_);
    return host == LOOPBACK_ADDRESS + port || host == "localhost" + port;
  }

  // A browser names the page that sends a request; only pages of this server may use the
  // endpoint. Clients that send no Origin (not a browser page) pass.
  bool origin_allowed(const httplib::Request& req) const {
    const auto count = req.get_header_value_count("Origin");
    if (count == 0) return true;
    if (count > 1) return false;
    const std::string origin = lower_ascii(trim_ascii(req.get_header_value("Origin")));
    const std::string port = ":" + std::to_string(port_);
    return origin == std::string("http://") + LOOPBACK_ADDRESS + port ||
           origin == "http://localhost" + port;
  }

  static bool is_json_content(const httplib::Request& req) {
    if (req.get_header_value_count("Content-Type") != 1) return false;
    const std::string value = req.get_header_value("Content-Type");
    return lower_ascii(trim_ascii(value.substr(0, value.find(';')))) == "application/json";
  }

  void answer_get(const httplib::Request& req, httplib::Response& res) const {
    if (req.method == "GET") {
      if (const auto folder = detail::selection_directory(root_, req.target)) {
        if (!origin_allowed(req))
          send_error(res, 403, kForeignOrigin);
        else
          send_json(res, 200, load_selection(*folder));
        return;
      }
    }
    answer_static(req, res);
  }

  // Files are looked up by their real path, which must lie inside the served folder; folders
  // answer with their "index.html" and are redirected to the form with a final slash.
  void answer_static(const httplib::Request& req, httplib::Response& res) const {
    const std::string decoded = detail::percent_decode(path_component(req.target));
    const auto segments = path_segments(decoded);
    res.status = 404;
    if (!segments) return;
    const auto real = real_path_inside(join_segments(root_, *segments, segments->size()), root_);
    if (!real) return;
    std::error_code ec;
    const bool slash_end = decoded.empty() || decoded.back() == '/';
    if (fs::is_directory(*real, ec)) {
      if (!slash_end) {
        std::string location;
        for (const auto& segment : *segments) location += "/" + percent_encode_segment(segment);
        res.status = 301;
        res.set_header("Location", location + "/" + std::string(query_component(req.target)));
        return;
      }
      const auto index = real_path_inside(*real / "index.html", root_);
      if (index && fs::is_regular_file(*index, ec))
        send_file(req, res, *index, kRevalidate, compressed_);
      return;
    }
    if (!slash_end && fs::is_regular_file(*real, ec))
      send_file(req, res, *real, cache_policy(*segments, query_component(req.target)),
                compressed_);
  }

  fs::path root_;
  int port_;
  mutable CompressedCache compressed_;
};

// --- SiteServer -------------------------------------------------------------------------------

struct SiteServer::State {
  fs::path root;
  int port = 0;
  std::unique_ptr<QuietHandler> handler;
  HttpServer http;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::mutex stop_mutex;
};

SiteServer::SiteServer(const fs::path& site_dir, int port) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.root = resolve_user_path(site_dir);
  std::error_code ec;
  if (!fs::is_regular_file(s.root / "index.html", ec))
    fail_not_found("Keine erzeugte Website in " + path_text(s.root) + " gefunden.");
  if (port > 65535) fail_invalid("Ungültiger Port: " + std::to_string(port) + ".");

  HttpServer& http = s.http;
  http.set_payload_max_length(static_cast<std::size_t>(MAX_SELECTION_BODY));
  http.set_tcp_nodelay(true);
  http.set_address_family(AF_INET);
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  if (port > 0) {
    errno = 0;
    if (!http.bind_and_listen(port)) {
      const int error = errno;
      fail_os("Der lokale Port " + std::to_string(port) + " kann nicht belegt werden: " +
              bind_failure_reason(error));
    }
    s.port = port;
  } else {
    // The probe and the bind are two steps; a port taken in between moves the search on.
    const int last = DEFAULT_PORT + PORT_SEARCH_SPAN - 1;
    int candidate = first_free_port(DEFAULT_PORT, last);
    while (!http.bind_and_listen(candidate)) candidate = first_free_port(candidate + 1, last);
    s.port = candidate;
  }

  s.handler = std::make_unique<QuietHandler>(s.root, s.port);
  QuietHandler* handler = s.handler.get();
  http.set_pre_routing_handler(
      [handler](const httplib::Request& req, httplib::Response& res) {
        return handler->route(req, res);
      });
  http.Post(R"([\s\S]*)", [handler](const httplib::Request& req, httplib::Response& res) {
    handler->store(req, res);
  });
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, kInternalError);
      });
  // The library refuses a request line with a method it does not know as a bad request before
  // any handler runs; such a method is answered as unsupported, like every other method.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        using Outcome = httplib::Server::HandlerResponse;
        if (res.status != 400 || !res.body.empty() || !is_unknown_method(req))
          return Outcome::Unhandled;
        send_error(res, 501, kUnsupportedMethod);
        return Outcome::Handled;
      }));

  s.thread = std::thread([&s] {
    s.http.listen_after_bind();
    s.finished = true;
  });
  // stop() only reaches a server whose accept loop has begun.
  while (!s.http.is_running() && !s.finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SiteServer::~SiteServer() { stop(); }

int SiteServer::port() const { return state_->port; }

std::string SiteServer::address() const {
  return std::string("http://") + LOOPBACK_ADDRESS + ":" + std::to_string(state_->port) + "/";
}

const fs::path& SiteServer::root() const { return state_->root; }

bool SiteServer::running() const { return !state_->finished; }

void SiteServer::stop() {
  std::lock_guard<std::mutex> guard(state_->stop_mutex);
  if (!state_->thread.joinable()) return;
  state_->http.stop();
  state_->thread.join();
}

// --- serve ------------------------------------------------------------------------------------

std::string serve_site(const fs::path& site_dir, int port, bool open_browser) {
  // A folder that a run left half swapped is finished first, or refused: never served as a site.
  settle_folder_for_reading(resolve_user_path(site_dir), stdout_progress());
  // Ctrl+C is taken from a signal set instead of a handler, so ending is an ordinary return.
  // The mask is set before any worker thread exists; all of them inherit it.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  SiteServer server(site_dir, port);
  const std::string address = server.address();
  if (open_browser) open_in_browser(address);
  std::cout << "Kalvo-Rundgang: " << address << std::endl;
  while (server.running()) {
    timespec wait{0, 200'000'000};
    if (sigtimedwait(&interrupt, nullptr, &wait) == SIGINT) break;
  }
  server.stop();
  return address;
}

int run_serve_command(const CommandArgs& args) {
  serve_site(args.site, args.port, args.open);
  return 0;
}

}  // namespace kalvo_tour
