// Tile writing against one plain decode plus JPEG encode of the same panorama, from one run.
//
//   build/bench/bench_tiles [panorama.jpg ...]
//
// Without arguments it measures generated panoramas of 11904×5952 and 5376×2688 (photo-like
// texture with sensor noise). Prints the milliseconds of each and the ratio; the goal is a ratio
// of at most 1.5.
#include <chrono>
#include <cstdio>
#include <filesystem>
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
    inputs.emplace_back("erzeugt 5376x2688", generated(5376, 2688));
  }
  const fs::path scratch = fs::temp_directory_path() / "kalvo-tiles-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::printf("%-22s %10s %14s %12s %7s\n", "Panorama", "MB", "Dekod.+JPEG", "Kacheln", "Faktor");
  for (const auto& [name, bytes] : inputs) {
    // Warm both paths once so that neither pays for loading the codec.
    double plain = 1e9, tiled = 1e9;
    for (int run = 0; run < 3; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      const VImage decoded = load_image(bytes);
      const std::string encoded = blob_bytes(decoded.jpegsave_buffer(
          VImage::option()->set("Q", 85)->set("strip", true)->set("optimize_coding", true)));
      plain = std::min(plain, seconds_since(t0));
      const fs::path folder = scratch / ("set" + std::to_string(run));
      t0 = std::chrono::steady_clock::now();
      write_tile_set(bytes, folder, "set");
      tiled = std::min(tiled, seconds_since(t0));
      fs::remove_all(folder);
    }
    std::printf("%-22s %10.1f %11.0f ms %9.0f ms %7.2f\n", name.c_str(), bytes.size() / 1e6,
                plain * 1000, tiled * 1000, tiled / plain);
  }
  fs::remove_all(scratch);
  std::printf("Ziel: Kacheln schreiben <= 1,5 x (eine Dekodierung + ein JPEG)\n");
  return 0;
}
