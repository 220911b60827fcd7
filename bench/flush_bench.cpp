// Cost of flushing the staged site before its swap: rebuilds of one site with the swap's
// flushes as they are and with them left out (a file system seam whose flushes do nothing),
// taken in turn; prints the median wall time of each and their ratio from one run.
//
//   bench_flush SHOOT OUTPUT [rounds] [--fresh]
//
// Default: rebuilds of OUTPUT (built once first), which keep the tiles and report images and
// so show the flush's largest share. --fresh: every build starts from an empty folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/support/folder_swap.hpp"

namespace fs = std::filesystem;

namespace {

class NoFlush : public kalvo_tour::SwapFileSystem {
 public:
  void flush(const fs::path&) override {}
  void flush_tree(const fs::path&) override {}
};

double build_seconds(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  if (kalvo_tour::main(args) != 0) std::exit(1);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Aufruf: bench_flush SHOOT OUTPUT [rounds]\n");
    return 64;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const bool fresh = argc > 4 && std::string(argv[4]) == "--fresh";
  const std::vector<std::string> args = {"build", "--images", argv[1], "--output", argv[2]};
  const auto build = [&] {
    if (fresh) fs::remove_all(argv[2]);
    return build_seconds(args);
  };
  // Progress lines go to standard output; the figures to standard error.
  build();
  std::vector<double> flushed, unflushed;
  NoFlush no_flush;
  for (int round = 0; round < rounds; ++round) {
    flushed.push_back(build());
    kalvo_tour::ScopedSwapFileSystem scoped(no_flush);
    unflushed.push_back(build());
  }
  std::fprintf(stderr, "%s mit Flush %.2f s, ohne %.2f s, Verhältnis %.3f (%d Runden)\n",
               fresh ? "Erster Aufbau" : "Neuaufbau", median(flushed), median(unflushed),
               median(flushed) / median(unflushed), rounds);
  return 0;
}
