// Throughput of the report images (thumbnail + preview per photo, timelapse frames) for
// full-size 5376 × 2688 camera JPEGs, with one worker and with one worker per processor, in one
// run, and (last columns) all workers with libvips' vector code on as it was before it was
// switched off: off/on near 1 means the fix costs nothing.
// Usage: bench_report_images [photos (default 12)]
//        bench_report_images limit <folder> [report-folder [rounds]]
//            seconds of one read + hash + decode + both encodes per photo with all workers
//            (best of the rounds, default 3); with a report folder only its images count
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>
#include <vips/vector.h>

#include "kalvo_tour/report_images.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/parallel.hpp"
#include "kalvo_tour/support/text.hpp"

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

// The least work analyze can do per photo, with all workers: read the file once, hash all of
// it, decode once at the preview's scale and encode the thumbnail and the preview (in memory).
// Prints the seconds of the best of three runs.
// With a report folder, only the photos it has a thumbnail of count, and a preview is encoded
// only where it has one, so that the limit covers exactly the analysis' images.
int limit(const fs::path& folder, const std::optional<fs::path>& report, int rounds) {
  auto names_in = [](const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().stem());
    return names;
  };
  const std::set<std::string> thumbs = report ? names_in(*report / "thumbnails")
                                              : std::set<std::string>{};
  const std::set<std::string> previews = report ? names_in(*report / "previews")
                                                : std::set<std::string>{};
  std::vector<fs::path> files;
  std::vector<bool> with_preview;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".jpg" && ext != ".JPG")) continue;
    const std::string id = slug(entry.path().stem().string(), "panorama");
    if (report && !thumbs.count(id)) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    with_preview.push_back(!report || previews.count(slug(file.stem().string(), "panorama")) > 0);
  }
  auto encode = [](const VImage& upright, int width, int height, int quality) {
    const int w = std::min(upright.width(), 2 * upright.height());
    const int h = w / 2;
    VImage fitted = resample_lanczos(
        upright.extract_area((upright.width() - w) / 2, (upright.height() - h) / 2, w, h), width,
        height);
    return blob_bytes(fitted.jpegsave_buffer(VImage::option()
                                                 ->set("Q", quality)
                                                 ->set("optimize_coding", true)
                                                 ->set("interlace", true)
                                                 ->set("strip", true)));
  };
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    run_ordered<std::size_t>(
        files.size(), 0,
        [&](std::size_t i) {
          // The whole file into SHA-256, as the scan does.
          Sha256 digest;
          const PhotoFileBytes file =
              read_photo_file(files[i], [&](std::string_view block) { digest.add(block); });
          const std::size_t hash_length = digest.hex().size();
          const ImageHeader header = read_image_header(file.image);
          const int shrink = shrink_to_cover(header.width, header.height, PREVIEW_WIDTH,
                                             PREVIEW_HEIGHT);
          const VImage upright =
              to_srgb8(apply_exif_orientation(load_image(file.image, {.shrink = shrink})));
          std::size_t n =
              encode(upright, THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT, THUMBNAIL_QUALITY).size();
          if (with_preview[i])
            n += encode(upright, PREVIEW_WIDTH, PREVIEW_HEIGHT, PREVIEW_QUALITY).size();
          release_photo_read_buffer();
          return n + hash_length;
        },
        [&](std::size_t, std::size_t& n) { bytes += n; });
    best = std::min(best, seconds_since(start));
    if (bytes == 0) return 1;
  }
  std::printf("%.3f\n", best);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "limit") {
    init_image_library();
    std::optional<fs::path> report;
    if (argc > 3) report = fs::path(argv[3]);
    return limit(argv[2], report, argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  }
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

  // The machine is shared: the configurations take turns for three rounds and each keeps its
  // best round. The third is the state before the vector code of libvips was switched off
  // (it crashed under many workers; at a dozen photos it rarely does).
  const int all = std::max(1u, std::thread::hardware_concurrency());
  struct Config {
    int workers;
    bool vector;
  };
  const Config configs[3] = {{1, false}, {all, false}, {all, true}};
  double rate[3][2] = {};
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 3; ++k) {
      vips_vector_set_enabled(configs[k].vector ? TRUE : FALSE);
      const fs::path out = dir / ("out-" + std::to_string(round) + "-" + std::to_string(k));
      ReportImagePlan stills;
      for (const auto& record : records) {
        stills.thumbnails.push_back({record, out / "thumbnails" / (record.scene_id + ".jpg"), ""});
        stills.previews.push_back({record, out / "previews" / (record.scene_id + ".jpg"), ""});
      }
      auto start = std::chrono::steady_clock::now();
      write_report_images(stills, {}, configs[k].workers);
      rate[k][0] = std::max(rate[k][0], photos / seconds_since(start));

      ReportImagePlan gif;
      gif.timelapses.push_back({records, out / "timelapses" / "z.gif", 10.0, ""});
      start = std::chrono::steady_clock::now();
      write_report_images(gif, {}, configs[k].workers);
      rate[k][1] = std::max(rate[k][1], photos / seconds_since(start));
      fs::remove_all(out);
    }
  }
  vips_vector_set_enabled(FALSE);
  std::printf("%-34s %10s %10s %8s %12s %10s\n", "", "1 worker", "all", "ratio", "all, vector",
              "off/on");
  std::printf("%-34s %10s %7d w\n", "", "", all);
  const char* names[2] = {"thumbnail + preview (photos/s)", "timelapse GIF frames (frames/s)"};
  for (int m = 0; m < 2; ++m) {
    std::printf("%-34s %10.2f %10.2f %7.2fx %12.2f %9.2fx\n", names[m], rate[0][m], rate[1][m],
                rate[1][m] / rate[0][m], rate[2][m], rate[1][m] / rate[2][m]);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
