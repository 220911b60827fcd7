// Scan throughput on full-size 5376 × 2688 camera JPEGs, compared in one run with a plain
// full-size decode and with the decode limit (djpeg at 1/8 scale straight to grey).
//
//   bench_scan generate <folder> [count]   writes photo-like JPEGs (3–8 MB each)
//   bench_scan measure <folder>            prints ms per image, images/s and the ratios
//   bench_scan peak <folder> [workers]     one scan; prints its peak resident memory
//   bench_scan fisheye <folder>            the dual-fisheye test's share of a one-worker scan
//                                          (any folder, e.g. 1 000 photos of make_scale_shoot)
//
// bench/scan_bench.sh runs all three.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>
#include <vips/vector.h>

#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/image.hpp"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves the declaration of
// this variable to the program. djpeg_all passes it on so that djpeg runs with the environment of
// this process.
extern char** environ;

namespace fs = std::filesystem;
using namespace kalvo_tour;
using vips::VImage;

namespace {

// Smooth colour fields, fine texture and sensor noise, saved as a camera would.
void write_photo(const fs::path& path, int seed) {
  const int width = 5376, height = 2688;
  const VImage xy = VImage::xyz(width, height);
  const VImage x = xy[0], y = xy[1];
  // The sine and cosine of vips take degrees. With seed 0 the red field runs through 5376 * 0.05 =
  // 268.8 degrees across the width, about three quarters of a wave; a higher seed gives more
  // waves, so the files differ in content.
  const VImage r = (x * (0.05 + 0.01 * seed)).sin() * 60 + (y * 0.9).sin() * 18 + 120;
  const VImage g = (y * 0.07 + seed * 10).cos() * 50 + ((x + y) * 2.1).sin() * 20 + 110;
  const VImage b = ((x - y) * 0.03 * (seed + 1)).sin() * 70 + (x * 3.3).cos() * 10 + 100;
  const VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 9.0));
  // The single noise band is added to each of the three colour bands. The sums are floating point,
  // and the cast clips them to the 0-255 that an 8-bit JPEG holds.
  const VImage image = (r.bandjoin(g).bandjoin(b) + noise).cast(VIPS_FORMAT_UCHAR);
  image.jpegsave(path.c_str(), VImage::option()->set("Q", 92));
}

std::vector<fs::path> photos(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".jpg" || extension == ".JPG") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Measures elapsed time and not processor time, so worker threads and child processes count for as
// long as the caller waits for them.
double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The straightforward way: every photo decoded at full size, then reduced for the measures.
void full_size_path(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    const std::string bytes = read_all(file);
    const GreyPixels full = grey_pixels(to_grey8(load_image(bytes)));
    const FitSize fit = fit_size(full.width, full.height, 320, 160);
    volatile double keep = detail::grey_quality(resample_lanczos(full, fit.width, fit.height)).first;
    (void)keep;
    (void)difference_hash(full);
    (void)sha256_hex(bytes);
  }
}

// Starts one djpeg process per photo, one after another, so the time includes process start as
// well as decoding. At 1/8 scale a photo of 5376 x 2688 comes out as 672 x 336.
void djpeg_all(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::vector<std::string> args = {"djpeg", "-scale", "1/8", "-grayscale", "-outfile",
                                     "/dev/null", file.string()};
    // The pointers refer to the strings in args, which therefore must stay unchanged until the
    // spawn; the list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "djpeg", nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "djpeg fehlt (libjpeg-turbo-progs)\n");
      std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

// The index serves as seed and as part of the name: photo 0 becomes R0010001.jpg. A second run
// into the same folder overwrites files of the same name.
int generate(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::uintmax_t total = 0;
  for (int i = 0; i < count; ++i) {
    const fs::path path = folder / ("R00" + std::to_string(10001 + i) + ".jpg");
    write_photo(path, i);
    total += fs::file_size(path);
  }
  std::printf("%d Fotos, 5376 x 2688, im Mittel %.1f MB\n", count,
              static_cast<double>(total) / count / 1e6);
  return 0;
}

int measure(const fs::path& folder) {
  const std::vector<fs::path> files = photos(folder);
  const double n = static_cast<double>(files.size());
  for (const auto& f : files) (void)read_all(f);  // warm the page cache
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // Best of three runs each, interleaved, so a noisy neighbour hurts all modes alike.
  double all = 1e9, one = 1e9, full = 1e9, limit = 1e9, vector = 1e9;
  for (int round = 0; round < 3; ++round) {
    all = std::min(all, seconds_of([&] { scan_images(folder, {.deduplicate_images = false}); }));
    // The state before libvips' vector code was switched off (it crashed under many workers).
    vips_vector_set_enabled(TRUE);
    vector = std::min(vector, seconds_of([&] {
                        scan_images(folder, {.deduplicate_images = false});
                      }));
    vips_vector_set_enabled(FALSE);
    one = std::min(one, seconds_of([&] {
                     scan_images(folder, {.deduplicate_images = false, .workers = 1});
                   }));
    limit = std::min(limit, seconds_of([&] { djpeg_all(files); }));
    full = std::min(full, seconds_of([&] { full_size_path(files); }));
  }
  auto row = [&](const char* name, double seconds) {
    std::printf("%-44s %8.1f ms/Bild %7.2f Bilder/s\n", name, seconds / n * 1000, n / seconds);
  };
  std::printf("%zu Fotos 5376 x 2688, %u Kerne\n", files.size(), cores);
  row("Scan, alle Worker", all);
  row("Scan, alle Worker, Vektorcode an (vorher)", vector);
  row("Scan, ein Worker", one);
  row("volle Dekodierung, ein Thread", full);
  row("Grenze: djpeg -scale 1/8 -grayscale", limit);
  std::printf("Verhältnis alle Worker / Grenze:   %.2f (Ziel <= 0.60)\n", all / limit);
  std::printf("Verhältnis ein Worker / Grenze:    %.2f (Ziel <= 1.10)\n", one / limit);
  std::printf("Verhältnis volle Dekodierung / ein Worker: %.2f\n", full / one);
  std::printf("Verhältnis Vektorcode aus / an (alle Worker): %.2f\n", all / vector);
  return 0;
}

// The scan with the dual-fisheye test against the same scan less the test's own time: every
// photo's reduced grey copy (the one the scan makes) is tested again on its own, timed.
int fisheye(const fs::path& folder) {
  const std::vector<fs::path> files = photos(folder);
  std::vector<GreyPixels> reduced;
  for (const fs::path& file : files) {
    const std::string bytes = read_all(file);
    const ImageHeader header = read_image_header(bytes);
    reduced.push_back(load_grey_reduced(bytes, shrink_to_cover(header.width, header.height, 320, 160)));
  }
  double scan = 1e9, test = 1e9;
  int found = 0;
  for (int round = 0; round < 3; ++round) {
    scan = std::min(scan, seconds_of([&] {
                      scan_images(folder, {.deduplicate_images = false, .workers = 1});
                    }));
    test = std::min(test, seconds_of([&] {
                      found = 0;
                      for (const GreyPixels& grey : reduced) found += detail::looks_dual_fisheye(grey);
                    }));
  }
  const double n = static_cast<double>(files.size());
  std::printf("%zu Fotos, ein Worker: Scan %.2f ms/Bild, davon Doppel-Fischauge-Test %.4f ms/Bild"
              " (%d erkannt)\n", files.size(), scan / n * 1000, test / n * 1000, found);
  std::printf("Verhältnis Scan mit / ohne Doppel-Fischauge-Test: %.4f (Ziel <= 1.02)\n",
              scan / (scan - test));
  return 0;
}

// ru_maxrss is the highest value since the process started and never falls. That is why the scan
// runs alone here: after measure, the full-size decodes would be part of the figure. Linux reports
// it in KiB, so 204800 prints as 200.0.
int peak(const fs::path& folder, int workers) {
  const ScanResult result = scan_images(folder, {.deduplicate_images = false, .workers = workers});
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("Spitzenspeicher des Scans (%d Worker, %zu Fotos): %.1f MB\n", workers,
              result.total(), usage.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  init_image_library();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "generate" && mode != "measure" && mode != "peak" && mode != "fisheye")) {
    std::fprintf(stderr, "Aufruf: bench_scan generate|measure|peak|fisheye <Ordner> [Anzahl|Worker]\n");
    return 2;
  }
  const fs::path folder = argv[2];
  if (mode == "generate") return generate(folder, argc > 3 ? std::atoi(argv[3]) : 12);
  if (mode == "measure") return measure(folder);
  if (mode == "fisheye") return fisheye(folder);
  return peak(folder, argc > 3 ? std::atoi(argv[3]) : 0);
}
