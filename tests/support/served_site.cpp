/*
 * Builds a small web site in temporary folders and checks a running server against it over HTTP.
 * The constructor lays out pages, marker files and links; both check functions then need a server
 * that already serves root() on the given port. One check requests good, redirected and forbidden
 * targets in turn. The other lets several clients post selections while a further thread reads the
 * stored file straight from disk, and finally looks for leftover temporary files.
 */
#include "support/served_site.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/json.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour::testing {
namespace {

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_url_encode(false);  // paths go out exactly as written
  c.set_read_timeout(30, 0);
  return c;
}

}  // namespace

// The class declares root_ after site_ and outside_, so both folders exist when it is initialised;
// moving it up would read site_ too early.
ServedSite::ServedSite() : root_(fs::canonical(site_.path())) {
  write_text(root_ / "index.html", "<h1>Rundgang</h1>");
  write_text(report() / "index.html", "<h1>Vorschläge</h1>");
  write_text(report() / REPORT_MARKER, "{}\n");
  write_text(root_ / "plain" / "index.html", "plain");
  write_text(root_ / "bare" / "panorama-liste.txt", "r0010001.jpg");
  write_text(outside() / "report" / REPORT_MARKER, "{}\n");
  write_text(outside() / "secret.txt", "geheim");
  fs::create_directory_symlink(outside() / "report", root_ / "linked-report");
  fs::create_symlink(outside() / "secret.txt", root_ / "escape.txt");
  fs::create_symlink(root_ / "index.html", root_ / "inner-link.html");
}

fs::path ServedSite::report() const { return root_ / REPORT_DIRNAME; }

std::vector<std::string> selection_temp_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The prefix is a dot, the selection file name and another dot. The stored selection itself is
    // shorter than that prefix, so it is not counted.
    if (name.rfind("." + std::string(SELECTION_FILENAME) + ".", 0) == 0) names.push_back(name);
  }
  return names;
}

void expect_static_files_stay_inside(int port, const ServedSite& site) {
  auto c = client(port);
  const auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<h1>Rundgang</h1>");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");

  // httplib does not follow redirects unless told to, so the 301 itself is seen here, and the
  // query has to survive in its Location.
  const auto folder = c.Get("/rundgang-vorschlaege?x=1");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 301);
  EXPECT_EQ(folder->get_header_value("Location"), "/rundgang-vorschlaege/?x=1");
  EXPECT_EQ(c.Get("/rundgang-vorschlaege/")->body, "<h1>Vorschläge</h1>");

  // Both temporary folders share one parent, so "/../" plus this name would lead from the root to
  // the outside folder if the dots were followed.
  const std::string outside = site.outside().filename().string();
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> gets = {
      {"/inner-link.html", 200},  // a link that stays inside
      {"/escape.txt", 404},       // a link that leads out
      {"/linked-report/", 404},
      {"/../" + outside + "/secret.txt", 404},
      {"/%2E%2E/" + outside + "/secret.txt", 404},
      {"/bare/", 404},  // no folder listing
      {"/fehlt.html", 404},
      {"/index.html/", 404},
  };
  for (const auto& test : gets) {
    SCOPED_TRACE(test.target);
    const auto answer = c.Get(test.target.c_str());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, test.status);
    EXPECT_EQ(answer->body.find("geheim"), std::string::npos);
    EXPECT_EQ(answer->body.find("panorama-liste"), std::string::npos);
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
  }

  const auto head = c.Head("/index.html");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The size of "<h1>Rundgang</h1>": 4 + 8 + 5 bytes.
  EXPECT_EQ(head->get_header_value("Content-Length"), "17");
  EXPECT_EQ(c.Head(SITE_SELECTION_ENDPOINT)->status, 404);  // the endpoint is no file

  // Even the loopback address counts as foreign when its port is absent or wrong.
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
  std::thread reader([&] {
    while (writing) {
      if (fs::exists(stored) && !Json::accept(read_text(stored))) ++unreadable;
    }
  });
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      auto c = client(port);
      // Each writer reports itself ready and then waits for the others, so that the saves overlap
      // instead of starting one thread at a time.
      ++ready;
      while (ready < writers) std::this_thread::yield();
      for (int i = 0; i < saves_each; ++i) {
        // Bodies of different lengths, so that a torn file could not pass for a whole one.
        Json payload = {{"disabledProposals", Json::array()}};
        // The bound is inclusive, giving 1 to 300 entries: writer 2 in round 3 gets (74 + 33) %
        // 300 = 107 and so sends 108.
        for (int k = 0; k <= (t * 37 + i * 11) % 300; ++k)
          payload["disabledProposals"].push_back("zeitraffer-punkt-" + std::to_string(k));
        const auto answer = c.Post(SITE_SELECTION_ENDPOINT, json_text(payload), "application/json");
        if (!answer || answer->status != 200) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Cleared only after the writers are joined, so that the reading spans all saves. The reader is
  // joined next, before the locals it refers to go away.
  writing = false;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unreadable, 0);
  EXPECT_TRUE(Json::accept(read_text(stored)));
  EXPECT_TRUE(selection_temp_leftovers(site.report()).empty());
}

}  // namespace kalvo_tour::testing
