#include "kalvo_tour/start_helpers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/json.hpp"
#include "kalvo_tour/support/process.hpp"
#include "support/served_site.hpp"
#include "support/sockets.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable; the child's environment is built from
// it.
extern char** environ;

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::expect_caching_and_compression;
using testing::PortHolder;
using testing::raw_exchange;
using testing::RawAnswer;
using testing::read_text;
using testing::selection_temp_leftovers;
using testing::ServedSite;
using testing::TempDir;
using testing::write_text;

const char* const kEndpoint = testing::SITE_SELECTION_ENDPOINT;
// Both ends belong to the range, so it spans 8864 - 8765 + 1 = 100 ports. The first one must match
// the FIRST_PORT line in the script, which the shell starter test searches for.
constexpr int kFirstPort = 8765;
constexpr int kLastPort = 8864;

// Sets an environment variable for one scope and restores the earlier value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, not set to an empty text, since getenv
    // tells the two apart.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A started server script, ended by its process id when the test ends. It runs in the folder
// "/", so that it has to find its site by itself; a stand-in browser (the BROWSER variable of
// Python's webbrowser module) records the address it is asked to open.
class ScriptProcess {
 public:
  // The arguments are taken by value because the argv entries point into these strings. The first
  // one is the program, looked up on PATH when it holds no slash.
  explicit ScriptProcess(std::vector<std::string> args) {
    browser_record_ = work_ / "browser.log";
    const fs::path browser = work_ / "browser.sh";
    // The newline after the address is what tells address() that the line is complete.
    write_text(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_record_.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_exec, fs::perm_options::add);

    // An inherited BROWSER entry is left out, so that the environment holds just the one added
    // below; with two entries it would depend on the reader which one counts.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("BROWSER=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("BROWSER=" + browser.string());
    // The pointers refer into env_text, so they are collected only once it is complete: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Output goes to files instead of pipes, so the child cannot block on a full pipe that nobody
    // reads, and the tests can read the text after it has ended.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (work_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (work_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the child, in the order they were added; the folder of the test program
    // itself does not change.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    // After a failed spawn the content of pid_ is unspecified. Zero is the mark for "no child",
    // with which address() returns empty at once and end() does nothing.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ScriptProcess() { end(); }
  // A copy would signal and wait for the same process id a second time.
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  /// The address handed to the browser; empty when the script ended or a minute passed first.
  std::string address() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 50 ms, looking first for a finished line in the record and then at whether the
    // child is still alive.
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_text(browser_record_);
      // Text without a closing newline may be half written and is read again in the next round. If
      // the browser was opened twice, both lines come back as one text, which port() then rejects.
      if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
      // With WNOHANG the call returns 0 while the child runs. Once it has been collected here,
      // pid_ must become 0, or end() would signal an id that the system may have given to another
      // process.
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  /// The port of the address; 0 when there is none.
  int port() {
    static const std::regex form(R"(http://127\.0\.0\.1:(\d+)/)");
    std::smatch match;
    const std::string text = address();
    return std::regex_match(text, match, form) ? std::stoi(match[1]) : 0;
  }

  // Asks the child to stop and waits until it has, so that out() and err() read finished files
  // afterwards. Further calls do nothing, which lets a test call it before the destructor does.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = 0;
  }

  std::string out() const { return read_text(work_ / "out"); }
  std::string err() const { return read_text(work_ / "err"); }
  std::string browser_record() const { return read_text(browser_record_); }

 private:
  // The destructor body ends the child before the members are destroyed, so this folder exists for
  // as long as the child writes to it.
  TempDir work_;
  fs::path browser_record_;
  // Above 0 only while there is a child that still has to be waited for.
  pid_t pid_ = 0;
  int status_ = -1;
};

// An object holding lists, nested to `depth` levels in all.
std::string nested(int depth) {
  // The object itself counts as the first level: nested(3) gives {"x": [[]]}. The depth has to be
  // at least 2, because 1 would leave the member without a value.
  return "{\"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// A site with the start helpers, served by its own script.
class ServeScriptTest : public ::testing::Test {
 protected:
  // The helpers have to be in the folder before the script starts. When no port arrives, the fatal
  // assertion skips the test body, but TearDown still runs and ends the child.
  void SetUp() override {
    detail::write_start_helpers(root_);
    script_ = std::make_unique<ScriptProcess>(
        std::vector<std::string>{"python3", (root_ / SERVER_SCRIPT_FILENAME).string()});
    port_ = script_->port();
    ASSERT_NE(port_, 0) << script_->err();
  }

  // Whatever a test asked, the script wrote nothing to the console.
  void TearDown() override {
    // The script has to end first; only then are the two output files final.
    script_->end();
    EXPECT_EQ(script_->out(), "");
    EXPECT_EQ(script_->err(), "");
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_url_encode(false);  // paths go out exactly as written
    // A server that stops answering makes the request fail after 30 seconds instead of blocking
    // the test run.
    c.set_read_timeout(30, 0);
    return c;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string selection_file() const { return read_text(report_ / SELECTION_FILENAME); }

  // Each header line passed in has to end with CR LF; the blank line before the body is added
  // here. No Content-Length is added, so that a case can leave it out or give a wrong one.
  std::string post_request(const std::string& headers, const std::string& body) const {
    return std::string("POST ") + kEndpoint + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
           "\r\n" + body;
  }

  // Has to stay above root_ and report_, whose initialisers read from it: members are initialised
  // in the order of their declaration.
  ServedSite site_;
  fs::path root_ = site_.root();
  fs::path report_ = site_.report();
  std::unique_ptr<ScriptProcess> script_;
  int port_ = 0;
};

TEST_F(ServeScriptTest, EndpointStoresThePostedObjectAsItIs) {
  auto c = client();
  // Asked before the first save: the answer is an empty object with status 200, and its three
  // bytes are the two braces and the newline.
  const auto empty = c.Get(kEndpoint);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "{}\n");
  EXPECT_EQ(empty->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty->get_header_value("Content-Length"), "3");
  EXPECT_EQ(empty->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(empty->get_header_value("X-Content-Type-Options"), "nosniff");

  // Members keep their place and values (no normalising); the two stamped ones are set.
  const auto saved = c.Post(kEndpoint,
                            R"({"zeta": [3, 1, 2], "schemaVersion": 9,
                                "disabledImages": ["b", "A", "b"], "updatedAt": "alt",
                                "ort": "Küche", "anteil": 0.5})",
                            "application/json; charset=utf-8");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The answer to a save is the stored text itself, byte for byte.
  EXPECT_EQ(saved->body, selection_file());
  const Json doc = Json::parse(saved->body);
  // The order check relies on Json keeping the members in the order of the text; a sorted map
  // would put "anteil" first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "schemaVersion", "disabledImages", "updatedAt",
                                            "ort", "anteil"}));
  EXPECT_EQ(doc["zeta"], Json::array({3, 1, 2}));
  // Posted as 9 and stored as 1, still in second place; "updatedAt" is overwritten in the same
  // way, so a page cannot choose either value.
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["disabledImages"], Json::array({"b", "A", "b"}));
  // Whole seconds and a numeric zone offset are required; a fraction or a closing "Z" would not
  // match.
  EXPECT_TRUE(std::regex_match(doc["updatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << doc["updatedAt"];
  EXPECT_NE(saved->body.find("\"ort\": \"Küche\""), std::string::npos);  // not escaped
  // Pins the layout of the file: two spaces of indentation, the last posted member at the end, and
  // a closing newline.
  EXPECT_NE(saved->body.find("\n  \"anteil\": 0.5\n}\n"), std::string::npos);

  const auto loaded = c.Get(kEndpoint);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->body, saved->body);
  // The deepest nesting that is accepted; nested(65) is refused in
  // RefusedPostsLeaveTheFileUnchanged.
  EXPECT_EQ(c.Post(kEndpoint, nested(64), "application/json")->status, 200);
  EXPECT_TRUE(selection_temp_leftovers(report_).empty());

  // A stored file that cannot be read as JSON answers as an empty object.
  const std::vector<std::string> unreadable = {"\xEF\xBB\xBF{\"disabledImages\": []}",
                                               "{\"disabledImages\": [",
                                               "{\"x\": \"\xff\"}",
                                               "{\"x\": NaN}",
                                               "{\"x\": \"\\ud800\"}",
                                               nested(65)};
  // These texts are written straight to disk, because the endpoint would not store them. In order
  // they are a byte order mark, a text cut off in the middle, a byte that is not UTF-8, NaN, an
  // unpaired surrogate, and one nesting level too many.
  for (const auto& stored : unreadable) {
    SCOPED_TRACE(stored.substr(0, 40));
    write_text(report_ / SELECTION_FILENAME, stored);
    const auto answer = c.Get(kEndpoint);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{}\n");
  }
}

TEST_F(ServeScriptTest, EndpointReadsAndWritesOnlyARegularFileOfTheSite) {
  auto c = client();
  TempDir outside;
  const fs::path secret = outside / "geheim.json";
  write_text(secret, "{\"geheim\": \"Inhalt von außerhalb\"}\n");
  const fs::path stored = report_ / SELECTION_FILENAME;
  // The link lies exactly where the selection is expected, so a server that followed it would send
  // the outside text.
  fs::create_symlink(secret, stored);
  const auto linked = c.Get(kEndpoint);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->status, 200);
  EXPECT_EQ(linked->body, "{}\n");
  // A save replaces the link with a file of the site; the outside file stays as it was.
  const auto saved = c.Post(kEndpoint, R"({"disabledImages": ["a"]})", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  // This holds only if a save puts a new file in place of the name; opening the name for writing
  // would go through the link and change the outside file.
  EXPECT_FALSE(fs::is_symlink(stored));
  EXPECT_EQ(read_text(secret), "{\"geheim\": \"Inhalt von außerhalb\"}\n");
  EXPECT_EQ(c.Get(kEndpoint)->body, saved->body);

  // 2.5 GiB (a sparse file) is no selection this site saved: not read, an empty object.
  fs::resize_file(stored, std::uintmax_t{5} * 512 * 1024 * 1024);
  // The size is 5 * 512 MiB = 2,684,354,560 bytes, computed as std::uintmax_t because it does not
  // fit a 32-bit int.
  const auto huge = c.Get(kEndpoint);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 200);
  EXPECT_EQ(huge->body, "{}\n");
  fs::remove(stored);
}

TEST_F(ServeScriptTest, EndpointPathRule) {
  struct Case {
    std::string target;
    // True when the target has to reach the selection endpoint; otherwise a POST to it has to
    // answer 404.
    bool endpoint;
  };
  // A query, doubled or trailing slashes and percent-encoded characters still name the endpoint.
  // Dot segments do not, plain or encoded, even where resolving them would lead back to the same
  // path.
  const std::vector<Case> cases = {
      {kEndpoint, true},
      {"/rundgang-vorschlaege/_kalvo-selection?x=1", true},
      {"/rundgang-vorschlaege//_kalvo-selection/", true},
      {"/rundgang-vorschlaege/%5Fkalvo-selection", true},
      {"/rundgang-vorschlaege%2F_kalvo-selection", true},
      {"/rundgang-vorschlaege/../rundgang-vorschlaege/_kalvo-selection", false},
      {"/rundgang-vorschlaege/./_kalvo-selection", false},
      {"/rundgang-vorschlaege/%2E%2E/rundgang-vorschlaege/_kalvo-selection", false},
      {"/_kalvo-selection", false},
      {"/plain/_kalvo-selection", false},
      {"/linked-report/_kalvo-selection", false},
      {"/rundgang-vorschlaege/_kalvo-selection.json", false},
      {"/index.html", false},
  };
  auto c = client();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.target);
    const auto get = c.Get(test.target.c_str());
    const auto post =
        c.Post(test.target.c_str(), R"({"disabledImages": ["r0010001"]})", "application/json");
    ASSERT_TRUE(get);
    ASSERT_TRUE(post);
    if (test.endpoint) {
      EXPECT_EQ(get->status, 200);
      EXPECT_EQ(post->status, 200);
      EXPECT_EQ(Json::parse(post->body)["disabledImages"], Json::array({"r0010001"}));
    } else {
      // The index page is a real file, so it can be read, but a POST to it is as unknown as to the
      // other targets.
      EXPECT_EQ(get->status, test.target == "/index.html" ? 200 : 404);
      EXPECT_EQ(post->status, 404);
      EXPECT_EQ(post->body, "{\n  \"error\": \"Unbekannter lokaler Endpunkt.\"\n}\n");
    }
  }
  // A 404 answer alone does not show that nothing was written, so the other folders are checked
  // for a stray selection file as well.
  EXPECT_FALSE(fs::exists(site_.outside() / "report" / SELECTION_FILENAME));
  EXPECT_FALSE(fs::exists(root_ / "plain" / SELECTION_FILENAME));
  EXPECT_FALSE(fs::exists(root_ / SELECTION_FILENAME));
}

TEST_F(ServeScriptTest, RefusedPostsLeaveTheFileUnchanged) {
  auto c = client();
  ASSERT_EQ(c.Post(kEndpoint, R"({"disabledImages": ["keep"]})", "application/json")->status, 200);
  // Includes the time stamp of the first save, so even a save of equal content at a later second
  // would show as a difference.
  const std::string before = selection_file();
  const std::string json = "Content-Type: application/json\r\n";
  const std::string body = R"({"disabledImages": ["x"]})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Builds a request whose headers are in order and whose length fits, so that only the content of
  // the body can be the reason for a refusal.
  auto with_body = [&](const std::string& text) {
    return post_request(json + "Content-Length: " + std::to_string(text.size()) + "\r\n", text);
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;  ///< Start of the error text.
    // Set only for the case that announces 500 bytes and sends 25: the server can tell that the
    // rest is missing only once the input ends.
    bool end_sending = false;
  };
  // The 400 cases fail on the length or the content, while the 403 cases carry a valid body and
  // are refused for their headers. A length of 1000001 is one byte above the limit and comes
  // without a body, so the header alone has to decide. In the chunked case, "19" is hexadecimal
  // for the 25 bytes of the body. The case without a host uses HTTP/1.0 because HTTP/1.1 requires
  // that header.
  const std::vector<Case> cases = {
      {"array", with_body("[1, 2]"), 400, "Ungültige Auswahl."},
      {"number", with_body("5"), 400, "Ungültige Auswahl."},
      {"length above the limit", post_request(json + "Content-Length: 1000001\r\n", ""), 400,
       "Ungültige Datengröße."},
      {"length zero", post_request(json + "Content-Length: 0\r\n", ""), 400,
       "Ungültige Datengröße."},
      {"length negative", post_request(json + "Content-Length: -5\r\n", ""), 400,
       "Ungültige Datengröße."},
      {"length missing", post_request(json, body), 400, "Ungültige Datengröße."},
      {"length not a number", post_request(json + "Content-Length: zwei\r\n", body), 400,
       "Die Längenangabe (Content-Length) ist keine ganze Zahl"},
      {"chunked body",
       post_request(json + length + "Transfer-Encoding: chunked\r\n",
                    "19\r\n" + body + "\r\n0\r\n\r\n"),
       400, "Ungültige Datengröße."},
      {"body shorter than its length", post_request(json + "Content-Length: 500\r\n", body), 400,
       "Die gesendeten Daten sind unvollständig.", true},
      {"not JSON", with_body("{"), 400, "Die gesendeten Daten sind kein gültiges JSON"},
      {"not UTF-8", with_body("{\"x\": \"\xff\xfe\"}"), 400,
       "Die gesendeten Daten sind kein gültiger UTF-8-Text."},
      {"NaN", with_body(R"({"x": NaN})"), 400, "Die gesendeten Daten sind kein gültiges JSON"},
      {"number too large", with_body(R"({"x": 1e999})"), 400,
       "Die gesendeten Daten sind kein gültiges JSON"},
      {"unpaired surrogate", with_body(R"({"x": "\ud800"})"), 400,
       "Die gesendeten Daten lassen sich nicht als JSON speichern."},
      {"nested deeper than 64 levels", with_body(nested(65)), 400,
       "Die gesendeten Daten sind zu tief verschachtelt."},
      {"deeply nested, unclosed", with_body(std::string(100000, '[')), 400,
       "Die gesendeten Daten sind "},
      {"text/plain", post_request("Content-Type: text/plain\r\n" + length, body), 403,
       "Zugriff verweigert"},
      {"no content type", post_request(length, body), 403, "Zugriff verweigert"},
      {"foreign origin", post_request(json + length + "Origin: http://example.com\r\n", body), 403,
       "Zugriff verweigert"},
      {"opaque origin", post_request(json + length + "Origin: null\r\n", body), 403,
       "Zugriff verweigert"},
      {"own origin on another port",
       post_request(json + length + "Origin: http://127.0.0.1:1\r\n", body), 403,
       "Zugriff verweigert"},
      {"foreign host",
       std::string("POST ") + kEndpoint + " HTTP/1.1\r\nHost: rebound.example:" +
           std::to_string(port_) + "\r\n" + json + length + "\r\n" + body,
       403, "Zugriff verweigert"},
      {"no host",
       std::string("POST ") + kEndpoint + " HTTP/1.0\r\n" + json + length + "\r\n" + body, 403,
       "Zugriff verweigert"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const RawAnswer answer = raw_exchange(port_, test.request, test.end_sending);
    EXPECT_EQ(answer.status, test.status);
    // Each refusal has to be JSON, the 403 ones included; stopping here keeps the parse below from
    // throwing.
    ASSERT_TRUE(Json::accept(answer.body)) << answer.body;
    // Searching backwards from position 0 tests whether the text starts this way. For the 100,000
    // open brackets the table gives only the words that the "kein gültiges JSON" and "zu tief
    // verschachtelt" messages share, so either one passes.
    EXPECT_EQ(Json::parse(answer.body)["error"].get<std::string>().rfind(test.error, 0), 0u)
        << answer.body;
    EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_EQ(selection_file(), before);
  }
  EXPECT_TRUE(selection_temp_leftovers(report_).empty());

  // The largest body, sent the way a page opened as localhost sends it, is taken.
  const std::string local = "localhost:" + std::to_string(port_);
  // Two braces and 999,998 spaces make exactly 1,000,000 bytes, one less than the refused length;
  // white space after the object is valid JSON.
  const auto big = c.Post(kEndpoint, {{"Host", local}, {"Origin", "http://" + local}},
                          "{}" + std::string(1000000 - 2, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);

  // A save that cannot be put in place answers with the reason and leaves no temporary file.
  fs::remove(report_ / SELECTION_FILENAME);
  // The selection's name now belongs to a folder with a file in it, which a rename cannot replace
  // with a file.
  write_text(report_ / SELECTION_FILENAME / "belegt.txt", "x");
  const auto blocked = c.Post(kEndpoint, body, "application/json");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 400);
  // Only the fixed beginning is compared, because the reason after the colon is not the same on
  // every system.
  EXPECT_EQ(Json::parse(blocked->body)["error"].get<std::string>().rfind(
                "Die Auswahl konnte nicht gespeichert werden: ", 0),
            0u)
      << blocked->body;
  EXPECT_TRUE(selection_temp_leftovers(report_).empty());
}

TEST_F(ServeScriptTest, StaticFilesStayInsideTheSite) {
  expect_static_files_stay_inside(port_, site_);

  auto c = client();
  const auto script = c.Get("/serve_site.py");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  // The script lies in the site folder and can be fetched like any other file; as plain text, a
  // browser shows it.
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(c.Get("/fehlt.html")->body.find("Diese Datei gibt es in diesem Rundgang nicht."),
            std::string::npos);
  // PUT stands for any method the script does not handle: the answer has to carry the site's own
  // German text along with status 501.
  const RawAnswer put = raw_exchange(port_, "PUT / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(put.status, 501);
  EXPECT_NE(put.body.find("Diese Anfragemethode wird nicht unterstützt."), std::string::npos);

  // A page opened as localhost is this server's too; pages of other servers may not read.
  EXPECT_EQ(c.Get("/index.html", {{"Host", "LocalHost:" + std::to_string(port_)}})->status, 200);
  // The origin counts for reading too, not only for saving, though a GET changes nothing.
  const auto foreign_read = c.Get(kEndpoint, {{"Origin", "http://example.com"}});
  ASSERT_TRUE(foreign_read);
  EXPECT_EQ(foreign_read->status, 403);
}

TEST_F(ServeScriptTest, CachingValidatorsAndCompression) {
  expect_caching_and_compression(port_, site_);
}

TEST_F(ServeScriptTest, ParallelSavesLeaveAFileThatParses) {
  expect_parallel_saves_never_tear(port_, site_, 20, 5);
}

TEST(StartHelpers, WritesTheThreeFilesAndReplacesEarlierOnes) {
  TempDir site;
  // A user name beyond ASCII: cmd.exe reads the file in the console's code page, so the folder
  // is named through its variable and the file holds ASCII only.
  const ScopedEnv appdata("LOCALAPPDATA", "C:\\Users\\J\u00fcrgen\\AppData\\Local");
  // Makes sure that the program's path really holds the "ü"; without it the ASCII check further
  // down would prove nothing.
  ASSERT_EQ(path_text(installed_gui_executable()).rfind("C:\\Users\\J\u00fcrgen", 0), 0u);
  const std::string exe =
      R"(%LOCALAPPDATA%\OlvenkoSoftware\KalvoRundgangGenerator\Kalvo-Rundgang-Generator.exe)";
  // Old content is put in all three places first, so that a helper left unwritten or merely
  // appended to shows up below.
  for (const char* name : {START_BATCH_FILENAME, SERVER_SCRIPT_FILENAME, START_SHELL_FILENAME})
    write_text(site / name, "alter Inhalt aus einem früheren Lauf\n");

  detail::write_start_helpers(site.path());

  // Twelve lines, each ended by CR LF, no byte order mark.
  std::string batch = R"(@echo off
cd /d "%~dp0"
if exist "{exe}" (
  start "" /b "{exe}" serve --site "%~dp0." --port 0 --open
  exit /b
)
where Kalvo-Rundgang-Generator.exe >nul 2>nul
if not errorlevel 1 (
  start "" /b Kalvo-Rundgang-Generator.exe serve --site "%~dp0." --port 0 --open
  exit /b
)
start "" /b pythonw "%~dp0serve_site.py"
)";
  // Fills both places that name the installed program. The loop ends because the inserted path
  // does not itself contain "{exe}", whose length is the 5.
  for (std::size_t at; (at = batch.find("{exe}")) != std::string::npos;) batch.replace(at, 5, exe);
  // Puts a CR before each LF. The insertion moves the LF to at + 1, so the step of 2 goes past it;
  // a smaller step would find the same LF for ever.
  for (std::size_t at = 0; (at = batch.find('\n', at)) != std::string::npos; at += 2)
    batch.insert(at, "\r");
  // The folder is passed as "%~dp0." because %~dp0 ends with a backslash, which directly before
  // the closing quote would be read as an escaped quote.
  EXPECT_EQ(read_text(site / START_BATCH_FILENAME), batch);
  // Read as unsigned char, because a signed char would turn bytes from 0x80 up into negative
  // numbers that pass the comparison.
  for (const unsigned char c : read_text(site / START_BATCH_FILENAME)) EXPECT_LT(c, 0x80);

  // The script is the repository's file byte for byte, carried inside the program.
  const std::string script = read_text(site / SERVER_SCRIPT_FILENAME);
  EXPECT_EQ(script,
            read_text(resource_root() / "kalvo_tour" / "site_assets" / SERVER_SCRIPT_FILENAME));
  EXPECT_EQ(script.find('\r'), std::string::npos);

  const std::string shell = read_text(site / START_SHELL_FILENAME);
  EXPECT_EQ(shell.rfind("#!/bin/sh\n", 0), 0u);
  // A CR after "#!/bin/sh" would count as part of the interpreter's name, and the starter would
  // not run.
  EXPECT_EQ(shell.find('\r'), std::string::npos);
  const auto perms = fs::status(site / START_SHELL_FILENAME).permissions();
  for (const auto bit : {fs::perms::owner_exec, fs::perms::group_exec, fs::perms::others_exec})
    EXPECT_NE(perms & bit, fs::perms::none);

  try {
    // The folder "fehlt" does not exist: the helpers are not written into a new folder, the call
    // throws instead.
    detail::write_start_helpers(site / "fehlt");
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::os_error);
  }
}

// The installed program's path as the batch file writes it.
TEST(StartHelpers, BatchFileNamesTheProgramThroughVariables) {
  struct Case {
    const char* name;
    // An empty folder must match nothing: the case through the home folder leaves local_app_data
    // empty and still has to come out with %USERPROFILE%.
    std::string program, local_app_data, home, written;
  };
  const std::string tail =
      R"(\OlvenkoSoftware\KalvoRundgangGenerator\Kalvo-Rundgang-Generator.exe)";
  const std::vector<Case> cases = {
      {"below the local application data folder", R"(C:\Users\Jürgen\AppData\Local)" + tail,
       R"(C:\Users\Jürgen\AppData\Local)", "", "%LOCALAPPDATA%" + tail},
      {"letter case of the folder differs", R"(c:\users\ANNA\appdata\local)" + tail,
       R"(C:\Users\anna\AppData\Local)", "", "%LOCALAPPDATA%" + tail},
      {"a percent sign in the folder", R"(C:\Users\100%\AppData\Local)" + tail,
       R"(C:\Users\100%\AppData\Local)", "", "%LOCALAPPDATA%" + tail},
      {"through the home folder", "/home/jürgen/AppData/Local/OlvenkoSoftware/"
       "KalvoRundgangGenerator/Kalvo-Rundgang-Generator.exe", "", "/home/jürgen",
       R"(%USERPROFILE%\AppData\Local)" + tail},
      {"elsewhere: only percent signs escaped", R"(D:\Programme 100%\Kalvo.exe)", R"(C:\L)",
       "/home/x", R"(D:\Programme 100%%\Kalvo.exe)"},
      {"a folder that merely starts alike", R"(C:\Users\anna\AppData\Local2\K.exe)",
       R"(C:\Users\anna\AppData\Local)", "", R"(C:\Users\anna\AppData\Local2\K.exe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A percent sign inside a matched folder disappears together with it, as the variable replaces
    // the whole folder. Elsewhere it is doubled, since cmd.exe reads %% in a batch file as one
    // percent sign. "Local2" shows that a match has to end at a separator.
    EXPECT_EQ(detail::batch_program_path(c.program, c.local_app_data, c.home), c.written);
  }
}


// Holds the first port of a run of `count` ports below the system's ephemeral range (where
// no other test and no client socket takes ports) that are free right now; nothing when none
// is found in 20 tries. Tests that search ports this way never depend on ports that other
// tests hold or free meanwhile.
std::vector<std::unique_ptr<PortHolder>> hold_private_run(int count, int& base) {
  std::mt19937 random(std::random_device{}());
  std::vector<std::unique_ptr<PortHolder>> run;
  for (int attempt = 0; attempt < 20 && static_cast<int>(run.size()) < count; ++attempt) {
    // Lets go of the ports held by the try before, which would otherwise stay taken during the
    // next one.
    run.clear();
    // Gives 20000 to 31999. With a run of 100 the highest port is 32098, still below 32768, where
    // the ephemeral range of Linux starts by default.
    base = 20000 + static_cast<int>(random() % 12000);
    for (int port = base; port < base + count; ++port) {
      // A holder whose port() is 0 did not get its port, so the rest of this run need not be
      // tried.
      run.push_back(std::make_unique<PortHolder>(port));
      if (run.back()->port() == 0) break;
    }
  }
  if (static_cast<int>(run.size()) < count || run.back()->port() == 0) run.clear();
  return run;
}

// The starter for Linux and macOS runs the script, which takes the first free port of its
// range: with the first one held here, it has to move on. The script's range is moved to
// one that this test holds the start of, so that ports other tests take or free in the
// usual range cannot change the outcome.
TEST(StartHelpers, ShellStarterServesTheSiteOnTheNextFreePort) {
  TempDir site;
  detail::write_start_helpers(site.path());
  write_text(site / "index.html", "<p>da</p>");
  int base = 0;
  std::vector<std::unique_ptr<PortHolder>> first = hold_private_run(1, base);
  ASSERT_EQ(first.size(), 1u) << "no free port below the ephemeral range";
  // Only looks at the holder; the vector owns it and has to live until the end of the test to keep
  // the port taken.
  const PortHolder* held = first.front().get();
  const fs::path script_file = site / SERVER_SCRIPT_FILENAME;
  std::string script_text = read_text(script_file);
  const std::string default_range = "FIRST_PORT = " + std::to_string(kFirstPort) + "\n";
  const auto at = script_text.find(default_range);
  // Stops the test if the line in the script reads differently; otherwise the script would run
  // unchanged on its usual range.
  ASSERT_NE(at, std::string::npos);
  script_text.replace(at, default_range.size(), "FIRST_PORT = " + std::to_string(base) + "\n");
  write_text(script_file, script_text);

  // Started directly, without naming a shell, so this also needs the execute permission and the
  // first line of the starter.
  ScriptProcess script({(site / START_SHELL_FILENAME).string()});
  const int port = script.port();
  // The held port is the first of the moved range, so the script has to land above it and at most
  // 99 higher.
  EXPECT_GT(port, held->port()) << script.err();
  EXPECT_LE(port, base + kLastPort - kFirstPort);
  // The whole record is compared, so the browser must have been opened exactly once.
  EXPECT_EQ(script.browser_record(), "http://127.0.0.1:" + std::to_string(port) + "/\n");
  httplib::Client c("127.0.0.1", port);
  const auto answer = c.Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "<p>da</p>");
  script.end();
  EXPECT_EQ(script.out(), "");
  EXPECT_EQ(script.err(), "");
}

// With every port of its range taken the script ends with its message. The range is moved to
// ports that this test can hold without disturbing other servers on the machine.
TEST(StartHelpers, ScriptEndsWhenNoPortIsFree) {
  int base = 0;
  // 100 is the full length of the script's range; a single port fewer would leave the script one
  // to take.
  const std::vector<std::unique_ptr<PortHolder>> run = hold_private_run(100, base);
  ASSERT_EQ(run.size(), 100u);

  TempDir site;
  detail::write_start_helpers(site.path());
  const auto python = find_executable("python3");
  ASSERT_TRUE(python);
  // The script is imported, not run, so that FIRST_PORT can be changed before main() reads it.
  // After "-c", sys.argv[1] is the site folder and sys.argv[2] the first held port.
  const ProcessOutput result =
      run_captured({path_text(*python), "-c",
                    "import sys; sys.path.insert(0, sys.argv[1]); import serve_site; "
                    "serve_site.FIRST_PORT = int(sys.argv[2]); serve_site.main()",
                    path_text(site.path()), std::to_string(base)});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Kein freier lokaler Port gefunden\n");
}

}  // namespace
}  // namespace kalvo_tour
