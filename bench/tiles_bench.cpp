// Tile writing against one plain decode plus JPEG encode of the same panorama, from one run.
//
//   build/bench/bench_tiles [panorama.jpg ...]
//
// Without arguments it measures generated panoramas of 11904×5952, 11900×5950 (a size that needs
// a resample to the tile grid) and 5376×2688 (photo-like texture with sensor noise). Prints the
// milliseconds of each, the ratio (goal: at most 1.5) and the memory that writing one set takes
// beyond what the process held before (peak resident set, Linux).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/tiles.hpp"

namespace fs = std::filesystem;
using namespace kalvo_tour;
using vips::VImage;

namespace {

std::string generated(int width, int height) {
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0], y = xy[1];
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 12.0));
  VImage r = (x * 0.013).sin() * 70 + 120 + noise;
  VImage g = (y * 0.021 + 1).cos() * 60 + 110 + noise;
  VImage b = ((x + y) * 0.007).sin() * 80 + 120 + noise;
  VImage image = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR);
  return blob_bytes(image.jpegsave_buffer(VImage::option()->set("Q", 90)));
}

// Resident and peak resident memory of this process in kB; writing 5 to clear_refs sets the peak
// back to what is resident now.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  init_image_library();
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 1; i < argc; ++i) inputs.emplace_back(argv[i], read_file_bytes(argv[i]));
  if (inputs.empty()) {
    inputs.emplace_back("erzeugt 11904x5952", generated(11904, 5952));
    inputs.emplace_back("erzeugt 11900x5950", generated(11900, 5950));
    inputs.emplace_back("erzeugt 5376x2688", generated(5376, 2688));
  }
  const fs::path scratch = fs::temp_directory_path() / "kalvo-tiles-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::printf("%-22s %10s %14s %12s %7s %12s\n", "Panorama", "MB", "Dekod.+JPEG", "Kacheln",
              "Faktor", "Speicher");
  for (const auto& [name, bytes] : inputs) {
    // Warm both paths once so that neither pays for loading the codec.
    double plain = 1e9, tiled = 1e9;
    long peak_kb = 0;
    for (int run = 0; run < 3; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      const VImage decoded = load_image(bytes);
      const std::string encoded = blob_bytes(decoded.jpegsave_buffer(
          VImage::option()->set("Q", 85)->set("strip", true)->set("optimize_coding", true)));
      plain = std::min(plain, seconds_since(t0));
      const fs::path folder = scratch / ("set" + std::to_string(run));
      malloc_trim(0);  // memory freed by earlier runs goes back, so it is not counted as free
      reset_peak();
      const long resident = status_kb("VmRSS:");
      t0 = std::chrono::steady_clock::now();
      write_tile_set(bytes, folder, "set");
      tiled = std::min(tiled, seconds_since(t0));
      peak_kb = std::max(peak_kb, status_kb("VmHWM:") - resident);
      fs::remove_all(folder);
    }
    std::printf("%-22s %10.1f %11.0f ms %9.0f ms %7.2f %9.0f MB\n", name.c_str(),
                bytes.size() / 1e6, plain * 1000, tiled * 1000, tiled / plain, peak_kb / 1024.0);
  }
  fs::remove_all(scratch);
  std::printf("Ziel: Kacheln schreiben <= 1,5 x (eine Dekodierung + ein JPEG)\n");
  return 0;
}
