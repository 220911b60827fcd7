/*
 * Checks the local web server for a generated site over real TCP connections: which paths reach
 * the selection endpoint, what a save stores, which requests are refused, how ports are chosen and
 * how the serve command starts and ends. The fixture tests start a server for a prepared site,
 * send requests through httplib or, where a request must be malformed, as raw bytes, and compare
 * the answers with the selection file on disk. That file is the state requests within one test
 * share, so their order matters. The remaining tests write their own small site, because the
 * server refuses a folder without one. The last test runs the program as a child process and
 * judges its output and exit status.
 */
#include "kalvo_tour/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/served_site.hpp"
#include "support/sockets.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. The serve command test copies these entries to
// give its child the same environment apart from PATH.
extern char** environ;

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::expect_caching_and_compression;
using testing::expect_parallel_saves_never_tear;
using testing::expect_static_files_stay_inside;
using testing::HeldConnections;
using testing::PortHolder;
using testing::raw_exchange;
using testing::RawAnswer;
using testing::read_text;
using testing::ServedSite;
using testing::TempDir;
using testing::write_text;

const char* const kEndpoint = "/rundgang-vorschlaege/_kalvo-selection";

// A served site with a report folder, a folder without marker, and links that lead out of it.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the server search for a free port itself, so requests must ask server_->port() for
  // the number.
  void SetUp() override {
    root_ = site_.root();
    report_ = site_.report();
    server_ = std::make_unique<SiteServer>(root_, 0);
  }

  // Should the server not answer within 20 seconds, the call yields an empty result, which is why
  // callers assert on the result before they dereference it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_url_encode(false);  // paths go out exactly as written
    c.set_read_timeout(20, 0);
    return c;
  }

  // Reads from disk and not through the server, so a test can tell what was stored from what was
  // answered.
  std::string selection_file() const { return read_text(report_ / SELECTION_FILENAME); }

  // Each header in `headers` must end with its own CRLF, because the blank line that ends the head
  // follows directly. No Content-Length is added, which lets a case send a wrong one or none.
  std::string post_request(const std::string& headers, const std::string& body) const {
    return std::string("POST ") + kEndpoint +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n" + headers +
           "\r\n" + body;
  }

  ServedSite site_;
  fs::path root_;
  fs::path report_;
  // Declared last so that it is destroyed first, while the folders of site_ still exist.
  std::unique_ptr<SiteServer> server_;
};

// Sends a GET and then a POST to each target. The POSTs that succeed change the file for later
// cases, so the GET checks only the schema version and not the disabled images.
TEST_F(ServerTest, EndpointPathRule) {
  struct Case {
    std::string target;
    bool endpoint;
  };
  // Repeated and trailing slashes, a query and percent-encoding do not change the match: "%2F"
  // counts as a slash and "%5F" as an underscore. Dot segments are not resolved, so a path with
  // ".." that would lead back to the endpoint is still refused, and upper case does not match.
  const std::vector<Case> cases = {
      {kEndpoint, true},
      {"/rundgang-vorschlaege/_kalvo-selection?x=1", true},
      {"/rundgang-vorschlaege//_kalvo-selection/", true},
      {"//rundgang-vorschlaege///_kalvo-selection//", true},
      {"/rundgang-vorschlaege/%5Fkalvo-selection", true},
      {"/rundgang-vorschlaege%2F_kalvo-selection", true},
      {"/rundgang-vorschlaege/" + std::string(6000, '/') + "_kalvo-selection", true},
      {"/rundgang-vorschlaege/../rundgang-vorschlaege/_kalvo-selection", false},
      {"/rundgang-vorschlaege/./_kalvo-selection", false},
      {"/rundgang-vorschlaege/%2E%2E/rundgang-vorschlaege/_kalvo-selection", false},
      {"/_kalvo-selection", false},
      {"/plain/_kalvo-selection", false},
      {"/linked-report/_kalvo-selection", false},
      {"/rundgang-vorschlaege/_kalvo-selection.json", false},
      {"/rundgang-vorschlaege/_KALVO-selection", false},
  };
  auto c = client();
  for (const auto& test : cases) {
    // Cut to 80 characters because one target contains 6000 slashes.
    SCOPED_TRACE(test.target.substr(0, 80));
    const auto get = c.Get(test.target.c_str());
    ASSERT_TRUE(get);
    const auto post =
        c.Post(test.target.c_str(), R"({"disabledImages": ["r0010001"]})", "application/json");
    ASSERT_TRUE(post);
    if (test.endpoint) {
      EXPECT_EQ(get->status, 200);
      EXPECT_EQ(Json::parse(get->body)["schemaVersion"], 1);
      EXPECT_EQ(post->status, 200);
      EXPECT_EQ(Json::parse(post->body)["disabledImages"], Json::array({"r0010001"}));
    } else {
      EXPECT_EQ(get->status, 404);
      EXPECT_EQ(post->status, 404);
      // The whole text is compared, which also pins the two-space indentation and the final
      // newline.
      EXPECT_EQ(post->body, "{\n  \"error\": \"Unbekannter lokaler Endpunkt.\"\n}\n");
    }
  }
  // A 404 alone would not prove that nothing was written, so the folders behind the refused paths
  // are checked too, including one outside the site.
  EXPECT_FALSE(fs::exists(site_.outside() / "report" / SELECTION_FILENAME));
  EXPECT_FALSE(fs::exists(root_ / "plain" / SELECTION_FILENAME));
}

TEST_F(ServerTest, SavesAndLoadsTheNormalisedSelection) {
  auto c = client();
  const auto empty = c.Get(kEndpoint);
  ASSERT_TRUE(empty);
  // Before the first save there is no file, and the endpoint answers with the empty selection
  // instead of an error.
  EXPECT_EQ(empty->body, json_text(empty_selection()) + "\n");

  // Three ids go in and two come out: " b " is trimmed to "b", "a/b" is dropped, and the rest is
  // sorted to "A", "b". The sent updatedAt is replaced as well.
  const auto saved = c.Post(kEndpoint,
                            R"({"disabledProposals": [" b ", "A", "a/b"], "updatedAt": "alt",
                                "extra": true})",
                            "application/json; charset=utf-8");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  // The answer is the stored document, byte for byte.
  EXPECT_EQ(saved->body, selection_file());
  const Json doc = Json::parse(saved->body);
  EXPECT_EQ(doc["disabledProposals"], Json::array({"A", "b"}));
  EXPECT_NE(doc["updatedAt"], "alt");
  EXPECT_EQ(saved->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(saved->get_header_value("Content-Length"), std::to_string(saved->body.size()));
  EXPECT_EQ(saved->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(saved->get_header_value("X-Content-Type-Options"), "nosniff");
  // rfind with position 0 matches only at the start of the name. Without these headers a browser
  // does not let a page from another origin read the answer.
  for (const auto& [name, value] : saved->headers)
    EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;

  const auto loaded = c.Get(kEndpoint);
  ASSERT_TRUE(loaded);
  // Equal bytes include updatedAt, so loading must not stamp the document anew.
  EXPECT_EQ(loaded->body, saved->body);

  // A body that is JSON but no object stores the empty selection.
  const auto array = c.Post(kEndpoint, "[1, 2]", "application/json");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->status, 200);
  // The earlier "A" and "b" are gone: a save replaces the stored selection and does not merge with
  // it.
  EXPECT_EQ(Json::parse(selection_file())["disabledProposals"], Json::array());

  // The largest accepted body, and the same-origin form a page opened as localhost sends.
  const std::string largest = "{}" + std::string(MAX_SELECTION_BODY - 2, ' ');
  const std::string local = "localhost:" + std::to_string(server_->port());
  httplib::Headers page{{"Host", local}, {"Origin", "http://" + local}};
  const auto big = c.Post(kEndpoint, page, largest, "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_FALSE(fs::exists(report_ / SELECTION_TEMP_FILENAME));
}

TEST_F(ServerTest, RefusedPostsLeaveTheFileUnchanged) {
  auto c = client();
  ASSERT_EQ(c.Post(kEndpoint, R"({"disabledImages": ["keep"]})", "application/json")->status, 200);
  // The selection with "keep" is the reference for all refusals below. Their bodies carry other
  // content, so a save that slipped through would change the file.
  const std::string before = selection_file();
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string json = "Content-Type: application/json\r\n";
  // This text is 25 bytes long, hence the chunk size 19 (hexadecimal) in the chunked case.
  const std::string body = R"({"disabledImages": ["x"]})";
  // The true length of `body`, so that cases about origin, host or content type break only the one
  // rule they name.
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Gives the payload its correct length, so a refusal comes from parsing and not from the size
  // check.
  auto sized = [&](const std::string& payload) {
    return post_request(json + "Content-Length: " + std::to_string(payload.size()) + "\r\n",
                        payload);
  };
  // A refused request (foreign host) whose body holds a complete save request at `offset`.
  auto smuggling = [&](std::size_t offset) {
    // The hidden request is complete and valid by itself. If the server went on reading after the
    // refusal, it would save "x".
    const std::string hidden = post_request(json + length, body);
    std::string head = std::string("POST ") + kEndpoint + " HTTP/1.1\r\nHost: rebound.example\r\n" +
                       json + "Content-Length: 00000\r\n\r\n";
    // Fills the gap so that the hidden request starts exactly at `offset`: with 4096 and a head of
    // 130 bytes, 3966 spaces follow the head. With offset 0 it follows the head directly.
    const std::size_t padding = offset > head.size() ? offset - head.size() : 0;
    const std::string total = std::to_string(padding + hidden.size());
    // Overwrites the placeholder from the right, so a total of 4300 becomes "04300". The head
    // keeps its size and the padding computed from it stays correct; this needs a total of at most
    // five digits.
    head.replace(head.find("00000") + 5 - total.size(), total.size(), total);
    return head + std::string(padding, ' ') + hidden;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;  ///< Start of the error text.
  };
  // Unusable lengths and contents give 400, a wrong content type, origin or host gives 403. The
  // expected columns come from counting: in the number case 39 characters precede 1e400, so the
  // error is at column 40. In the nested case the first bracket is at column 15, so column 526 is
  // the 512th bracket, one level deeper when the enclosing object is counted.
  const std::vector<Case> cases = {
      {"length above the limit", post_request(json + "Content-Length: 1000001\r\n", ""), 400,
       "Ungültige Datengröße."},
      {"length not a number", post_request(json + "Content-Length: zwei\r\n", body), 400,
       "Ungültige Datengröße."},
      {"length missing", post_request(json, body), 400, "Ungültige Datengröße."},
      {"length zero", post_request(json + "Content-Length: 0\r\n", ""), 400,
       "Ungültige Datengröße."},
      {"length negative", post_request(json + "Content-Length: -5\r\n", ""), 400,
       "Ungültige Datengröße."},
      {"chunked body",
       post_request(json + length + "Transfer-Encoding: chunked\r\n",
                    "19\r\n" + body + "\r\n0\r\n\r\n"),
       400, "Ungültige Datengröße."},
      {"not JSON", post_request(json + "Content-Length: 1\r\n", "{"), 400,
       "Die gesendeten Daten sind kein gültiges JSON"},
      {"not UTF-8", post_request(json + "Content-Length: 4\r\n", "\"\xff\xfe\""), 400,
       "Die gesendeten Daten sind kein gültiger UTF-8-Text."},
      // Read like the stored file: a byte order mark, a number beyond any double and nesting
      // far deeper than any selection are all invalid JSON.
      {"byte order mark", sized("\xEF\xBB\xBF" + body), 400,
       "Die gesendeten Daten sind kein gültiges JSON (Zeile 1, Spalte 1)."},
      {"number out of range", sized(R"({"disabledImages": ["x"], "updatedAt": 1e400})"), 400,
       "Die gesendeten Daten sind kein gültiges JSON (Zeile 1, Spalte 40)."},
      {"nested 23000 levels",
       sized("{\"updatedAt\": " + std::string(23000, '[') + std::string(23000, ']') + "}"), 400,
       "Die gesendeten Daten sind kein gültiges JSON (Zeile 1, Spalte 526)."},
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
           std::to_string(server_->port()) + "\r\n" + json + length + "\r\n" + body,
       403, "Zugriff verweigert"},
      // The refused request's body must never be read as a second request, wherever the
      // library's read buffer happens to end.
      {"request hidden in a refused body", smuggling(0), 403, "Zugriff verweigert"},
      {"request hidden after 4096 bytes", smuggling(4096), 403, "Zugriff verweigert"},
      {"no host",
       std::string("POST ") + kEndpoint + " HTTP/1.0\r\n" + json + length + "\r\n" + body, 403,
       "Zugriff verweigert"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Sent as raw bytes because an HTTP client would supply its own Host and a correct length.
    const RawAnswer answer = raw_exchange(server_->port(), test.request);
    EXPECT_EQ(answer.status, test.status);
    ASSERT_FALSE(answer.body.empty());
    EXPECT_EQ(Json::parse(answer.body)["error"].get<std::string>().rfind(test.error, 0), 0u)
        << answer.body;
    EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
    // Checked after each case, so a wrongly accepted save is reported under the name of the
    // request that caused it.
    EXPECT_EQ(selection_file(), before);
  }
  // A save that cannot be written answers with the reason and keeps the earlier file.
  fs::create_directory(report_ / SELECTION_TEMP_FILENAME);
  // A folder now occupies the temporary file's path. Unlike missing write permission, this also
  // stops a test that runs as root.
  const auto unwritable = c.Post(kEndpoint, body, "application/json");
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(unwritable->status, 400);
  EXPECT_FALSE(Json::parse(unwritable->body)["error"].get<std::string>().empty());
  EXPECT_EQ(selection_file(), before);
  // Frees the path again, so the next refusal cannot come from the blocked temporary file.
  fs::remove(report_ / SELECTION_TEMP_FILENAME);

  // Deeply nested brackets are an ordinary parse failure, not a crash.
  const std::string nested(900000, '[');
  const auto deep = c.Post(kEndpoint, nested, "application/json");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  EXPECT_EQ(selection_file(), before);
}

TEST_F(ServerTest, MethodsAndStaticFiles) {
  expect_static_files_stay_inside(server_->port(), site_);
  auto c = client();
  EXPECT_EQ(c.Get("/")->get_header_value("X-Content-Type-Options"), "nosniff");

  const auto head = c.Head("/index.html");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD carries no body but must still state the length of index.html, 17 bytes.
  EXPECT_EQ(head->get_header_value("Content-Length"), "17");
  EXPECT_EQ(c.Head(kEndpoint)->status, 404);  // the endpoint is no file

  // The file exists, yet POST is answered like an unknown endpoint: saving is the only thing POST
  // does here.
  const auto post_file = c.Post("/index.html", "{}", "application/json");
  ASSERT_TRUE(post_file);
  EXPECT_EQ(post_file->status, 404);
  EXPECT_EQ(Json::parse(post_file->body)["error"], "Unbekannter lokaler Endpunkt.");

  // Methods the HTTP library does not know at all are unsupported too, not bad requests.
  for (const std::string method : {"PUT", "DELETE", "OPTIONS", "PATCH", "PROPFIND", "get"}) {
    SCOPED_TRACE(method);
    // Raw again, since the list includes methods httplib's client has no call for. "get" belongs
    // in it because HTTP method names are case-sensitive.
    const RawAnswer answer = raw_exchange(
        server_->port(), method + " " + kEndpoint + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server_->port()) + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status, 501);
    ASSERT_FALSE(answer.body.empty());
    EXPECT_EQ(Json::parse(answer.body)["error"], "Diese Anfragemethode wird nicht unterstützt.");
  }
  // The request line lacks the HTTP version. That is a malformed request, so 400 and not the 501
  // of an unsupported method.
  EXPECT_EQ(raw_exchange(server_->port(), "GET /index.html\r\n\r\n").status, 400);

  // The origin rule holds for reading too, not just for saving.
  const auto foreign_read = c.Get(kEndpoint, {{"Origin", "http://example.com"}});
  ASSERT_TRUE(foreign_read);
  EXPECT_EQ(foreign_read->status, 403);
}

TEST_F(ServerTest, CachingValidatorsAndCompression) {
  expect_caching_and_compression(server_->port(), site_);
}

TEST_F(ServerTest, ConcurrentSavesAlwaysLeaveAParsableFile) {
  expect_parallel_saves_never_tear(server_->port(), site_, 8, 25);
  // Parsing throws on a half-written file, which fails the test before the value is compared.
  EXPECT_EQ(Json::parse(selection_file())["disabledProposals"].front(), "zeitraffer-punkt-0");
  EXPECT_FALSE(fs::exists(report_ / SELECTION_TEMP_FILENAME));
}

TEST(ServerPorts, FreePortSearchAndBindFailures) {
  const PortHolder taken(0);
  // A holder reports port 0 when it could not take its port.
  ASSERT_NE(taken.port(), 0);
  const int found = find_free_port(taken.port());
  EXPECT_GT(found, taken.port());
  // The search covers 100 ports including the start: from 40000 it may return up to 40099, and
  // here the start itself is taken.
  EXPECT_LE(found, taken.port() + 99);

  // A run of 100 taken ports; a base is tried until the whole run can be held.
  std::mt19937 random(std::random_device{}());
  std::vector<std::unique_ptr<PortHolder>> run;
  int base = 0;
  // A port that cannot be held ends the inner loop early, leaving a short run, and the next
  // attempt releases those ports and draws a new base.
  for (int attempt = 0; attempt < 20 && run.size() < 100; ++attempt) {
    run.clear();
    // The base lies between 20000 and 31999, so the run ends at 32098 at the latest, below 32768
    // where Linux by default starts its ephemeral ports.
    base = 20000 + static_cast<int>(random() % 12000);  // below the ephemeral ports
    for (int port = base; port < base + 100; ++port) {
      run.push_back(std::make_unique<PortHolder>(port));
      if (run.back()->port() == 0) break;
    }
  }
  ASSERT_EQ(run.size(), 100u);
  // Needed besides the size check: if only the hundredth port fails, the run still has 100 entries
  // and the last one reports 0.
  ASSERT_NE(run.back()->port(), 0);
  try {
    find_free_port(base);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Kein freier lokaler Port gefunden.");
  }

  TempDir site;
  // Without a page the constructor would throw for the missing site, and the check for the taken
  // port below would pass for the wrong reason.
  write_text(site / "index.html", "x");
  // A fixed port is used or refused; the server does not move on to another one.
  EXPECT_THROW(SiteServer(site.path(), taken.port()), Error);
  const SiteServer searched(site.path(), -3);  // a negative port searches like 0
  EXPECT_GE(searched.port(), DEFAULT_PORT);
  EXPECT_LT(searched.port(), DEFAULT_PORT + PORT_SEARCH_SPAN);
  EXPECT_EQ(searched.address(), "http://127.0.0.1:" + std::to_string(searched.port()) + "/");

  TempDir empty;
  try {
    SiteServer server(empty.path(), 0);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    // The message names the resolved path, so the expected text must resolve links in the
    // temporary folder's path as well.
    EXPECT_EQ(std::string(e.what()),
              "Keine erzeugte Website in " + fs::canonical(empty.path()).string() + " gefunden.");
  }
}

// Another server, or any program, that listens on a port makes a fixed port fail with the
// system's bind failure, and the free-port search passes over it. Servers that offer to share
// their port must not be able to share it with us.
TEST(ServerPorts, APortInUseIsNeverShared) {
  TempDir site;
  write_text(site / "index.html", "x");
  const SiteServer running(site.path(), 0);
  const PortHolder plain(0);
  const PortHolder sharing(0, /*share_port=*/true);
  struct Case {
    const char* holder;
    int port;
  };
  const std::vector<Case> cases = {{"a server of this program", running.port()},
                                   {"a plain listener", plain.port()},
                                   {"a listener that offers to share", sharing.port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    // Port 0 would make the server below search for a free port instead of failing.
    ASSERT_NE(c.port, 0);
    EXPECT_NE(find_free_port(c.port), c.port);
    try {
      SiteServer second(site.path(), c.port);
      ADD_FAILURE() << "port " << c.port << " served twice";
    } catch (const Error& e) {
      // The kind separates a bind failure from a missing site, which reports not_found.
      EXPECT_EQ(e.kind(), ErrorKind::os_error);
      EXPECT_EQ(std::string(e.what()), "Der lokale Port " + std::to_string(c.port) +
                                           " kann nicht belegt werden: Der Port wird bereits "
                                           "verwendet.");
    }
  }
}

// Connections that trickle a request byte by byte, or send nothing at all, must not keep an
// ordinary request waiting: a browser's page load next to them still gets its answer.
TEST(ServerLoad, SlowAndIdleConnectionsDoNotStarveOthers) {
  TempDir site;
  write_text(site / "index.html", "<p>da</p>");
  const SiteServer server(site.path(), 0);
  // Declared after the server, so the held connections are closed before the server is destroyed.
  const HeldConnections held(server.port(), /*slow=*/64, /*idle=*/16);
  // If some of the 80 connections had failed, the request below would meet less load than the test
  // claims.
  ASSERT_EQ(held.failed(), 0);
  // Long enough for every held connection to be taken up by the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  httplib::Client c("127.0.0.1", server.port());
  // Far above an answer's normal time on a busy machine; a starved request waits much longer.
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  const auto answer = c.Get("/");
  ASSERT_TRUE(answer) << "no answer while slow connections were open";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "<p>da</p>");
}

// Reads until end of file, so it blocks as long as any process holds the write end open. Call it
// only after the child has ended and the parent has closed its own write ends.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  return text;
}

// The command as a user runs it: one address line, silence, and Ctrl+C ends it with status 0.
// "--open" without any desktop opener on the search path must not matter.
TEST(ServeCommand, PrintsTheAddressAndEndsQuietlyOnInterrupt) {
  TempDir site;
  TempDir no_tools;
  write_text(site / "index.html", "<p>da</p>");
  int out_pipe[2];
  int err_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args{KALVO_APP_PATH, "serve", "--site", site.path().string(),
                                "--port",       "0",     "--open"};
  // Points into the strings of `args`, which must stay unchanged until the spawn. The list ends
  // with a null pointer, as exec requires.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // The inherited PATH is left out and not merely followed by a second one, because a lookup could
  // find the first entry.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("PATH=", 0) != 0) env_text.emplace_back(*e);
  env_text.push_back("PATH=" + no_tools.path().string());
  // Filled only once env_text is complete: a later push_back could move the strings and leave
  // these pointers dangling.
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Whatever the test's outcome, the server it started ends with it.
  struct Child {
    pid_t pid = 0;
    int status = -1;
    // Signals the child, waits for it and stores its status. Clearing pid makes a second call do
    // nothing; the guard matters because kill with pid 0 would signal the test's whole process
    // group.
    void end(int signal) {
      if (pid <= 0) return;
      ::kill(pid, signal);
      ::waitpid(pid, &status, 0);
      pid = 0;
    }
    // Covers a failed assertion that leaves the test early. After a normal end pid is 0 and
    // nothing happens.
    ~Child() { end(SIGKILL); }
  } child;
  // The program is given by its path, so the replaced PATH does not affect finding it.
  ASSERT_EQ(posix_spawn(&child.pid, KALVO_APP_PATH, &actions, nullptr, argv.data(), envp.data()),
            0);
  // The parent's write ends are closed next; if they stayed open, read_all would never see the end
  // of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  std::string line;
  pollfd ready{out_pipe[0], POLLIN, 0};
  // Reads single bytes so that nothing after the newline is consumed; further output stays in the
  // pipe for the silence check at the end. Each wait is limited to 20 seconds.
  while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 20000) > 0) {
    char c;
    if (::read(out_pipe[0], &c, 1) != 1) break;
    line += c;
  }
  const std::string prefix = "Kalvo-Rundgang: http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // stoi stops at the slash, so "8765/" gives 8765. The line is then rebuilt from the number to
  // show that it holds nothing else.
  const int port = std::stoi(line.substr(prefix.size()));
  EXPECT_EQ(line, prefix + std::to_string(port) + "/\n");
  httplib::Client c("127.0.0.1", port);
  const auto answer = c.Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "<p>da</p>");

  child.end(SIGINT);
  // True only if the process exited by itself; death by the signal would not count as a quiet end.
  EXPECT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  // The address line was already read, so anything found here would be extra output.
  EXPECT_EQ(read_all(out_pipe[0]), "");
  EXPECT_EQ(read_all(err_pipe[0]), "");
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
}

}  // namespace
}  // namespace kalvo_tour
