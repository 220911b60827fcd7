#include "support/served_site.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <zlib.h>

#include <atomic>
#include <optional>
#include <thread>

#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/sockets.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour::testing {
namespace {

// The read timeout bounds a server that accepts a request and then stays silent: the call ends
// with an empty result after 30 seconds instead of holding the test up.
httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_url_encode(false);  // paths go out exactly as written
  c.set_read_timeout(30, 0);
  return c;
}

// The value of header `name` in the head of a raw answer, or nullopt.
std::optional<std::string> header_of(const RawAnswer& answer, const std::string& name) {
  std::string lower_name = name;
  for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Starting at the first CRLF skips the status line. From here on `start` is the position of the
  // CRLF in front of the line being looked at.
  std::size_t start = answer.head.find("\r\n");
  while (start != std::string::npos && start + 2 < answer.head.size()) {
    const std::size_t line_start = start + 2;
    const std::size_t end = answer.head.find("\r\n", line_start);
    // On a last line without CRLF `end` is npos; the difference is then still larger than what is
    // left, so substr takes the rest, and `start = end` ends the loop.
    const std::string line = answer.head.substr(line_start, end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == lower_name) {
        // A header that is present but empty gives "", which differs from nullopt for an absent
        // one. For "ETag: x" the colon is at 4 and the value starts at 6. The first header of that
        // name wins.
        const auto value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
      }
    }
    start = end;
  }
  return std::nullopt;
}

// Failure comes back as the text "<kein gzip>" instead of an exception, so the caller's comparison
// with the file fails and shows it.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib accept only the gzip wrapper, so a body in bare
  // zlib format counts as a failure.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "<kein gzip>";
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  // Each round offers an empty 16 KiB buffer and appends the part that was filled. Input that is
  // cut short ends the loop too, because inflate returns an error once it can make no progress.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  }
  inflateEnd(&stream);
  // Both conditions are needed: the end marker rules out truncated data, and no remaining input
  // rules out bytes after the gzip member.
  return result == Z_STREAM_END && stream.avail_in == 0 ? out : "<kein gzip>";
}

}  // namespace

// root_ is declared after the two TempDir members, so both folders exist before canonical() runs,
// which needs an existing path. Moving root_ ahead of site_ in the class would break this.
ServedSite::ServedSite() : root_(fs::canonical(site_.path())) {
  write_text(root_ / "index.html", "<h1>Rundgang</h1>");
  write_text(report() / "index.html", "<h1>Vorschläge</h1>");
  write_text(report() / REPORT_MARKER, "{}\n");
  write_text(root_ / "plain" / "index.html", "plain");
  // The file name serves as a tell-tale: an answer that contains "panorama-liste" must have listed
  // the folder.
  write_text(root_ / "bare" / "panorama-liste.txt", "r0010001.jpg");
  write_text(outside() / "report" / REPORT_MARKER, "{}\n");
  write_text(outside() / "secret.txt", "geheim");
  fs::create_directory_symlink(outside() / "report", root_ / "linked-report");
  fs::create_symlink(outside() / "secret.txt", root_ / "escape.txt");
  fs::create_symlink(root_ / "index.html", root_ / "inner-link.html");
  // What a run in the middle of its swap, or stopped before its backup, leaves in the folder.
  write_text(root_ / ".kalvo-alt" / "panoramas" / "privat.jpg", "alt");
  write_text(root_ / ".kalvo-neu" / "index.html", "neu");
  write_text(report() / ".kalvo-alt" / "index.html", "alt");
  write_text(root_ / ".kalvo-lauf", "{}");
}

// The checks spell this folder out as "/rundgang-vorschlaege/", so REPORT_DIRNAME and those
// targets have to agree.
fs::path ServedSite::report() const { return root_ / REPORT_DIRNAME; }

std::vector<std::string> selection_temp_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 tests only the beginning of the name. The dot after the file name is
    // part of the match, so something has to follow it, and the stored selection itself, which has
    // no leading dot, is not counted.
    if (name.rfind("." + std::string(SELECTION_FILENAME) + ".", 0) == 0) names.push_back(name);
  }
  return names;
}

void expect_static_files_stay_inside(int port, const ServedSite& site) {
  auto c = client(port);
  const auto index = c.Get("/");
  // An httplib result is false when no answer came. Stopping here keeps the next lines from
  // dereferencing an empty result.
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<h1>Rundgang</h1>");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");

  // The client does not follow redirects by default, so the 301 itself is visible. The query has
  // to survive the added slash.
  const auto folder = c.Get("/rundgang-vorschlaege?x=1");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 301);
  EXPECT_EQ(folder->get_header_value("Location"), "/rundgang-vorschlaege/?x=1");
  EXPECT_EQ(c.Get("/rundgang-vorschlaege/")->body, "<h1>Vorschläge</h1>");

  // Both temporary folders are made in the same parent, so "/../<name>/secret.txt" would name the
  // real file if a server simply joined the target to its root.
  const std::string outside = site.outside().filename().string();
  struct Case {
    std::string target;
    int status;
  };
  // "%2E" is an encoded dot: "/%2E%2E/" decodes to "/../" and "/%2Ekalvo-alt" to "/.kalvo-alt". A
  // server that looks for these names before decoding would miss them.
  const std::vector<Case> gets = {
      {"/inner-link.html", 200},  // a link that stays inside
      {"/escape.txt", 404},       // a link that leads out
      {"/linked-report/", 404},
      {"/../" + outside + "/secret.txt", 404},
      {"/%2E%2E/" + outside + "/secret.txt", 404},
      {"/bare/", 404},  // no folder listing
      {"/fehlt.html", 404},
      {"/index.html/", 404},
      // The program's own entries are no part of the site.
      {"/.kalvo-alt/panoramas/privat.jpg", 404},
      {"/%2Ekalvo-alt/panoramas/privat.jpg", 404},
      {"/.kalvo-neu/", 404},
      {"/.kalvo-neu/index.html", 404},
      {"/rundgang-vorschlaege/.kalvo-alt/index.html", 404},
      {"/.kalvo-lauf", 404},
      {"/rundgang-vorschlaege/.kalvo-route-analysis.json", 404},
  };
  for (const auto& test : gets) {
    SCOPED_TRACE(test.target);
    const auto answer = c.Get(test.target.c_str());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, test.status);
    // The status alone would not show a 404 page that quotes the secret text or the folder's
    // content, so the body is searched for both.
    EXPECT_EQ(answer->body.find("geheim"), std::string::npos);
    EXPECT_EQ(answer->body.find("panorama-liste"), std::string::npos);
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
  }

  const auto head = c.Head("/index.html");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // "<h1>Rundgang</h1>" has 4 + 8 + 5 = 17 bytes; HEAD has to announce the length that GET would
  // send.
  EXPECT_EQ(head->get_header_value("Content-Length"), "17");
  EXPECT_EQ(c.Head(SITE_SELECTION_ENDPOINT)->status, 404);  // the endpoint is no file

  for (const std::string foreign : {"example.com", "127.0.0.1", "127.0.0.1:1", "[::1]"}) {
    SCOPED_TRACE(foreign);
    const auto answer = c.Get("/index.html", {{"Host", foreign}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body.find("Rundgang</h1>"), std::string::npos);
  }
}

void expect_parallel_saves_never_tear(int port, const ServedSite& site, int writers,
                                      int saves_each) {
  const fs::path stored = site.report() / SELECTION_FILENAME;
  std::atomic<bool> writing{true};
  std::atomic<int> unreadable{0};
  std::atomic<int> failed{0};
  // The reader runs beside the writers for the whole time. The file may not exist before the first
  // save, hence the test for existence; any content that does not parse is counted as a torn
  // write.
  std::thread reader([&] {
    while (writing) {
      if (fs::exists(stored) && !Json::accept(read_text(stored))) ++unreadable;
    }
  });
  // A starting gate: each writer builds its client, counts itself in and yields until all are
  // there, so that the saves really overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    // `t` is copied because the loop changes it while the threads run. The rest is taken by
    // reference, which holds because all threads are joined before the function returns.
    threads.emplace_back([&, t] {
      auto c = client(port);
      ++ready;
      while (ready < writers) std::this_thread::yield();
      for (int i = 0; i < saves_each; ++i) {
        // Bodies of different lengths, so that a torn file could not pass for a whole one.
        Json payload = {{"disabledProposals", Json::array()}};
        // The list has 1 to 300 entries. Writer 1 in round 2 gets (37 + 22) % 300 = 59 and so
        // writes the 60 entries 0 to 59.
        for (int k = 0; k <= (t * 37 + i * 11) % 300; ++k)
          payload["disabledProposals"].push_back("zeitraffer-punkt-" + std::to_string(k));
        const auto answer = c.Post(SITE_SELECTION_ENDPOINT, json_text(payload), "application/json");
        if (!answer || answer->status != 200) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The flag falls only after the last writer is done, so the reader covers every save; the other
  // order would leave the final ones unwatched.
  writing = false;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unreadable, 0);
  // Which save came last is not known, so only the form of the final file can be checked, not its
  // content.
  EXPECT_TRUE(Json::accept(read_text(stored)));
  EXPECT_TRUE(selection_temp_leftovers(site.report()).empty());
}

void expect_caching_and_compression(int port, const ServedSite& site) {
  const fs::path root = site.root();
  std::string script;
  for (int i = 0; i < 400; ++i) script += "const zeile" + std::to_string(i) + " = 'Rundgang';\n";
  // Two scripts with the same text, so that only the file name can explain their different cache
  // rules.
  write_text(root / "viewer" / "index-Ab1_cD-9.js", script);
  write_text(root / "viewer" / "hilfe.js", script);
  write_text(root / "panoramas" / "IMG 1.jpg.tiles" / "0" / "0_0.jpg", "kachel");
  write_text(root / "panoramas" / "IMG 1.jpg", "panorama");
  write_text(root / "tour-data.json", "{\"scenes\": []}\n");
  write_text(root / "panorama-tiles.json", "{\"version\": 1}\n");
  write_text(site.report() / SELECTION_FILENAME, "{}\n");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // `headers` holds complete lines, each with its own CRLF, because the CRLF added after it is the
  // blank line that ends the head.
  auto get = [&](const std::string& target, const std::string& headers = "") {
    return raw_exchange(port, "GET " + target + " HTTP/1.1\r\n" + host + headers + "\r\n");
  };

  // How long each kind of file may be kept.
  struct Policy {
    std::string target;
    std::string cache_control;
  };
  const std::vector<Policy> policies = {
      {"/viewer/index-Ab1_cD-9.js", "public, max-age=31536000, immutable"},
      {"/panoramas/IMG%201.jpg.tiles/0/0_0.jpg?v=3f9a", "public, max-age=31536000, immutable"},
      {"/panoramas/IMG%201.jpg.tiles/0/0_0.jpg?x=1&v=3f9a", "public, max-age=31536000, immutable"},
      // Without its version a tile could stand for another site's tile of the same name.
      {"/panoramas/IMG%201.jpg.tiles/0/0_0.jpg", "no-cache"},
      {"/panoramas/IMG%201.jpg.tiles/0/0_0.jpg?v=", "no-cache"},
      {"/viewer/hilfe.js", "no-cache"},
      {"/panoramas/IMG%201.jpg", "no-cache"},
      {"/", "no-cache"},
      {"/tour-data.json", "no-cache"},
      {"/panorama-tiles.json", "no-cache"},
      {"/rundgang-vorschlaege/route-selection.json", "no-store"},
  };
  for (const auto& policy : policies) {
    SCOPED_TRACE(policy.target);
    const RawAnswer answer = get(policy.target);
    EXPECT_EQ(answer.status, 200);
    // The left side is an optional, so a missing header compares unequal and fails here like a
    // wrong one.
    EXPECT_EQ(header_of(answer, "Cache-Control"), policy.cache_control);
    EXPECT_TRUE(header_of(answer, "ETag"));
    EXPECT_TRUE(header_of(answer, "Last-Modified"));
  }

  // Compression: only text, only when the client takes gzip, never for a range.
  struct Encoding {
    std::string target;
    std::string headers;
    bool gzip;
  };
  const std::vector<Encoding> encodings = {
      {"/viewer/index-Ab1_cD-9.js", "Accept-Encoding: gzip, deflate, br\r\n", true},
      {"/tour-data.json", "Accept-Encoding: GZIP\r\n", true},
      {"/rundgang-vorschlaege/", "Accept-Encoding: br;q=1.0, gzip;q=0.5\r\n", true},
      {"/viewer/index-Ab1_cD-9.js", "", false},
      {"/viewer/index-Ab1_cD-9.js", "Accept-Encoding: gzip;q=0\r\n", false},
      {"/viewer/index-Ab1_cD-9.js", "Accept-Encoding: br, identity\r\n", false},
      {"/panoramas/IMG%201.jpg", "Accept-Encoding: gzip\r\n", false},
  };
  for (const auto& test : encodings) {
    SCOPED_TRACE(test.target + " " + test.headers);
    const RawAnswer answer = get(test.target, test.headers);
    ASSERT_EQ(answer.status, 200);
    // Turns the target into the file behind it: "/rundgang-vorschlaege/" becomes
    // "rundgang-vorschlaege/index.html" and "/panoramas/IMG%201.jpg" becomes "panoramas/IMG
    // 1.jpg". Only "%20" is decoded and no query is cut off, so new entries in the table must do
    // without both.
    std::string decoded_path = test.target.back() == '/' ? test.target + "index.html" : test.target;
    // The leading slash has to go: joining an absolute path to `root` would replace it.
    decoded_path = decoded_path.substr(1);
    for (std::size_t at; (at = decoded_path.find("%20")) != std::string::npos;)
      decoded_path.replace(at, 3, " ");
    const std::string file = read_text(root / decoded_path);
    EXPECT_EQ(header_of(answer, "Content-Encoding").has_value(), test.gzip);
    EXPECT_EQ(test.gzip ? gunzip(answer.body) : answer.body, file);
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(answer.body.size()));
  }
  const RawAnswer script_gz = get("/viewer/index-Ab1_cD-9.js", "Accept-Encoding: gzip\r\n");
  EXPECT_LT(script_gz.body.size(), script.size() / 5);
  EXPECT_EQ(header_of(script_gz, "Vary"), "Accept-Encoding");
  // Range ends are inclusive, so 0-4 asks for five bytes, the "const" at the start of the script.
  const RawAnswer range =
      get("/viewer/index-Ab1_cD-9.js", "Accept-Encoding: gzip\r\nRange: bytes=0-4\r\n");
  // A server may answer a range with the part or with the whole file, but never compressed.
  EXPECT_TRUE((range.status == 206 && range.body == "const") ||
              (range.status == 200 && range.body == script));
  EXPECT_FALSE(header_of(range, "Content-Encoding"));

  // Validators: the tag or the date of the copy the client holds brings 304 without a body,
  // for the compressed form as for the plain one; a changed file comes anew.
  const std::string gz_tag = header_of(script_gz, "ETag").value_or("");
  const RawAnswer plain = get("/viewer/hilfe.js");
  const std::string plain_tag = header_of(plain, "ETag").value_or("");
  EXPECT_NE(gz_tag, header_of(get("/viewer/index-Ab1_cD-9.js"), "ETag").value_or(""))
      << "both forms of one file need tags of their own";
  struct Revalidation {
    std::string target;
    std::string headers;
    int status;
  };
  // If-None-Match takes a list and compares weakly, so the tag must also be found as the second
  // item and behind "W/". A date that cannot be read is ignored, which gives the full answer.
  const std::vector<Revalidation> revalidations = {
      {"/viewer/index-Ab1_cD-9.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + gz_tag + "\r\n",
       304},
      {"/viewer/hilfe.js", "If-None-Match: \"alt\", W/" + plain_tag + "\r\n", 304},
      {"/viewer/hilfe.js",
       "If-Modified-Since: " + header_of(plain, "Last-Modified").value_or("") + "\r\n", 304},
      {"/viewer/hilfe.js", "If-None-Match: \"alt\"\r\n", 200},
      {"/viewer/hilfe.js", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
      {"/viewer/hilfe.js", "If-Modified-Since: kein Datum\r\n", 200},
  };
  for (const auto& test : revalidations) {
    SCOPED_TRACE(test.target + " " + test.headers);
    const RawAnswer answer = get(test.target, test.headers);
    EXPECT_EQ(answer.status, test.status);
    if (test.status == 304) {
      EXPECT_EQ(answer.body, "");
      EXPECT_TRUE(header_of(answer, "ETag"));
      EXPECT_TRUE(header_of(answer, "Cache-Control"));
    }
  }
  // The new text is seven bytes longer, so the file differs in size even when both writes fall
  // into the same second.
  write_text(root / "viewer" / "hilfe.js", script + "// neu\n");
  const RawAnswer changed = get("/viewer/hilfe.js", "If-None-Match: " + plain_tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, script + "// neu\n");
  EXPECT_NE(header_of(changed, "ETag"), plain_tag);

  // The endpoint: never stored, never answered from a validator.
  for (const std::string headers :
       {"", "If-None-Match: *\r\nAccept-Encoding: gzip\r\n",
        "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"}) {
    SCOPED_TRACE(headers);
    // "If-None-Match: *" fits whatever copy exists and the date lies far ahead, so a server that
    // applied either one here would send 304 instead of the current selection.
    const RawAnswer answer = get(SITE_SELECTION_ENDPOINT, headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(header_of(answer, "Cache-Control"), "no-store");
    EXPECT_FALSE(header_of(answer, "ETag"));
    EXPECT_FALSE(header_of(answer, "Last-Modified"));
    EXPECT_FALSE(header_of(answer, "Content-Encoding"));
    EXPECT_TRUE(Json::accept(answer.body));
  }
  const RawAnswer saved = raw_exchange(
      port, std::string("POST ") + SITE_SELECTION_ENDPOINT + " HTTP/1.1\r\n" + host +
                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(header_of(saved, "Cache-Control"), "no-store");
}

}  // namespace kalvo_tour::testing
