// Local server under connections that hold it up: the answer time of an ordinary page request
// with no other connection open, and with many connections open that trickle a request byte by
// byte or send nothing at all. Prints both and their ratio from one run.
//
//   build/bench/bench_server [slow connections]   (default 64, plus a quarter as many idle ones)

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kalvo_tour/server.hpp"
#include "support/sockets.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRequests = 20;
// A starved request is given up after this; the time then counts as this long.
constexpr int kGiveUpSeconds = 15;

struct Timings {
  double median_ms = 0.0;
  double slowest_ms = 0.0;
  int failed = 0;
};

// `kRequests` page requests one after another, each on a fresh connection.
Timings time_requests(int port) {
  std::vector<double> times;
  Timings result;
  for (int i = 0; i < kRequests; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(kGiveUpSeconds, 0);
    client.set_read_timeout(kGiveUpSeconds, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = client.Get("/");
    const auto end = std::chrono::steady_clock::now();
    if (!answer || answer->status != 200) ++result.failed;
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  result.median_ms = times[times.size() / 2];
  result.slowest_ms = times.back();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int slow_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int idle_count = std::max(1, slow_count / 4);

  std::string pattern = (fs::temp_directory_path() / "kalvo-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path site = pattern;
  std::ofstream(site / "index.html") << "<!doctype html><p>Rundgang</p>\n";

  int status = 0;
  {
    kalvo_tour::SiteServer server(site, 0);
    const Timings quiet = time_requests(server.port());

    Timings held;
    {
      const kalvo_tour::testing::HeldConnections connections(server.port(), slow_count, idle_count);
      // Every held connection is taken up by the server before the measurement starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      held = time_requests(server.port());
    }

    std::printf("GET / with no other connection:            median %8.2f ms, slowest %8.2f ms\n",
                quiet.median_ms, quiet.slowest_ms);
    std::printf(
        "GET / next to %3d slow and %2d idle connections: median %8.2f ms, slowest %8.2f ms, "
        "%d of %d unanswered\n",
        slow_count, idle_count, held.median_ms, held.slowest_ms, held.failed, kRequests);
    std::printf("ratio of medians (held / quiet): %.2f\n", held.median_ms / quiet.median_ms);
    if (quiet.failed + held.failed > 0) status = 1;
  }
  std::error_code ignored;
  fs::remove_all(site, ignored);
  return status;
}
