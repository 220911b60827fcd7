// Cost of flushing the staged site before its swap: rebuilds of one site with the swap's
// flushes as they are and with them left out (a file system seam whose flushes do nothing),
// taken in turn; prints the median wall time of each and their ratio from one run.
//
//   bench_flush SHOOT OUTPUT [rounds]   (default 3 rounds; OUTPUT is built once first)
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
  const std::vector<std::string> args = {"build", "--images", argv[1], "--output", argv[2]};
  // Progress lines go to standard output; the figures to standard error.
  build_seconds(args);
  std::vector<double> flushed, unflushed;
  NoFlush no_flush;
  for (int round = 0; round < rounds; ++round) {
    flushed.push_back(build_seconds(args));
    kalvo_tour::ScopedSwapFileSystem scoped(no_flush);
    unflushed.push_back(build_seconds(args));
  }
  std::fprintf(stderr, "Neuaufbau mit Flush %.2f s, ohne %.2f s, Verhältnis %.3f (%d Runden)\n",
               median(flushed), median(unflushed), median(flushed) / median(unflushed), rounds);
  return 0;
}
