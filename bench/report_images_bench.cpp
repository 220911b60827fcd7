// Throughput of the report images (thumbnail + preview per photo, timelapse frames) for
// full-size 5376 × 2688 camera JPEGs, with one worker and with one worker per processor, in one
// run. Usage: bench_report_images [photos (default 12)]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/report_images.hpp"
#include "kalvo_tour/support/image.hpp"

namespace fs = std::filesystem;
using vips::VImage;
using namespace kalvo_tour;

namespace {

// A photo-like panorama: smooth colour fields, fine structure and sensor noise, saved as a
// camera would (quality 92), about 4 MB.
void write_photo(const fs::path& path, int seed) {
  const int width = 5376, height = 2688;
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0], y = xy[1];
  VImage r = (x * (0.004 + 0.001 * seed)).sin() * 70 + (y * 0.3).sin() * 12 + 120;
  VImage g = (y * 0.006 + seed).cos() * 60 + ((x + y) * 0.21).sin() * 14 + 110;
  VImage b = ((x - y) * 0.003 * (seed + 1)).sin() * 80 + 100;
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 10.0));
  VImage image = (r.bandjoin(g).bandjoin(b) + noise).cast(VIPS_FORMAT_UCHAR);
  image.jpegsave(path.c_str(), VImage::option()->set("Q", 92));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
  init_image_library();
  std::string pattern = (fs::temp_directory_path() / "kalvo-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;

  // Two distinct photos, copied under different names: every record is decoded on its own.
  write_photo(dir / "a.jpg", 1);
  write_photo(dir / "b.jpg", 2);
  std::vector<ImageRecord> records;
  for (int i = 0; i < photos; ++i) {
    const fs::path source = dir / "photos" / ("R00" + std::to_string(10000 + i) + ".JPG");
    fs::create_directories(source.parent_path());
    fs::copy_file(dir / (i % 2 ? "b.jpg" : "a.jpg"), source);
    ImageRecord record;
    record.source = source;
    record.scene_id = "r" + std::to_string(i);
    record.captured_at = make_local_time(2024, 1, 21, 10, 0, i);
    records.push_back(record);
  }
  std::printf("%d photos of 5376 x 2688, %.1f MB each\n", photos,
              fs::file_size(dir / "a.jpg") / 1e6);

  // The machine is shared: the two worker counts take turns for three rounds and each keeps
  // its best round.
  const int all = std::max(1u, std::thread::hardware_concurrency());
  const int counts[2] = {1, all};
  double rate[2][2] = {};
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 2; ++k) {
      const fs::path out = dir / ("out-" + std::to_string(round) + "-" + std::to_string(k));
      ReportImagePlan stills;
      for (const auto& record : records) {
        stills.thumbnails.push_back({record, out / "thumbnails" / (record.scene_id + ".jpg"), ""});
        stills.previews.push_back({record, out / "previews" / (record.scene_id + ".jpg"), ""});
      }
      auto start = std::chrono::steady_clock::now();
      write_report_images(stills, {}, counts[k]);
      rate[k][0] = std::max(rate[k][0], photos / seconds_since(start));

      ReportImagePlan gif;
      gif.timelapses.push_back({records, out / "timelapses" / "z.gif", 10.0, ""});
      start = std::chrono::steady_clock::now();
      write_report_images(gif, {}, counts[k]);
      rate[k][1] = std::max(rate[k][1], photos / seconds_since(start));
    }
  }
  std::printf("%-34s %10s %10s %8s\n", "", "1 worker", "all", "ratio");
  std::printf("%-34s %10s %7d w\n", "", "", all);
  const char* names[2] = {"thumbnail + preview (photos/s)", "timelapse GIF frames (frames/s)"};
  for (int m = 0; m < 2; ++m) {
    std::printf("%-34s %10.2f %10.2f %7.2fx\n", names[m], rate[0][m], rate[1][m],
                rate[1][m] / rate[0][m]);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
