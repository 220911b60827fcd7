// The floor under `analyze` for a shoot: every photo read once, decoded once (reduced on load
// as far as the preview allows), hashed (byte signature and difference hash) and encoded as
// thumbnail and preview, with one worker per processor. Nothing else of the analysis runs.
// bench/scale_bench.sh divides the time of `analyze` by this.
//
//   bench_scale_limit <photo folder> [workers]   prints "Grenze: <seconds> s für <n> Fotos"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/report_images.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/image.hpp"

namespace fs = std::filesystem;
using namespace kalvo_tour;
using vips::VImage;

namespace {

std::vector<fs::path> photos(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void encode(const VImage& image, int width, int height, int quality, std::size_t& sink) {
  const FitSize fit = fit_size(image.width(), image.height(), width, height);
  const VImage small = image.resize(static_cast<double>(fit.width) / image.width(),
                                    VImage::option()->set("vscale", static_cast<double>(fit.height) /
                                                                         image.height()));
  sink += blob_bytes(small.jpegsave_buffer(VImage::option()->set("Q", quality))).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Aufruf: bench_scale_limit <Fotoordner> [Worker]\n");
    return 2;
  }
  init_image_library();
  const std::vector<fs::path> files = photos(argv[1]);
  const int workers = argc > 2 ? std::max(1, std::atoi(argv[2]))
                               : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> total{0};
  const auto start = std::chrono::steady_clock::now();
  auto work = [&] {
    std::size_t sink = 0;
    for (std::size_t i = next++; i < files.size(); i = next++) {
      const std::string bytes = read_file_bytes(files[i]);
      sink += bytes_signature(bytes).size();
      const ImageHeader header = read_image_header(bytes);
      const int shrink = shrink_to_cover(header.width, header.height, PREVIEW_WIDTH, PREVIEW_HEIGHT);
      const VImage image = to_srgb8(load_image(bytes, {.shrink = shrink}));
      sink += difference_hash(grey_pixels(to_grey8(image))).size();
      encode(image, THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT, THUMBNAIL_QUALITY, sink);
      encode(image, PREVIEW_WIDTH, PREVIEW_HEIGHT, PREVIEW_QUALITY, sink);
    }
    total += sink;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("Grenze: %.3f s für %zu Fotos (%d Worker, %zu Bytes)\n", seconds, files.size(),
              workers, total.load());
  return 0;
}
