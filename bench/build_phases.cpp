// Where a build after an analysis spends its time, per photo, against its floor: one decode and
// one JPEG encode of each photo. From one run:
//
//   taskset -c 0-3 build/bench/bench_build_phases [count] [width ...]
//   (defaults: 24 photos each of 5376 × 2688 and 11904 × 5952, made by make_scale_shoot)
//
// For each width it times, on one thread and in CPU milliseconds per photo, the steps the build
// takes for a photo: scan (read, SHA-256, EXIF; the measures come from the analysis' scan, whose
// reduced decode is shown beside it), hashing (the SHA-256 the tile step takes again), copy (the
// panorama into the site), decode, levels, encodes and writes of its tile set; then it runs the
// real program (`analyze`, then `build` into the same folder) and prints the build's CPU time and
// wall time per photo, its peak memory, and the ratios of CPU time and of wall time (× the
// processors it may use) to the floor. Goal: ratio <= 1.5 and peak memory < 1 GB on 4 processors.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/tiles.hpp"

namespace fs = std::filesystem;
using namespace kalvo_tour;
using vips::VImage;

extern char** environ;

namespace {

double cpu_now() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ChildRun {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  long peak_kb = 0;
};

ChildRun run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const double start = wall_now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "Kann %s nicht starten\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  ChildRun run;
  run.wall = wall_now() - start;
  run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
            usage.ru_stime.tv_usec * 1e-6;
  run.peak_kb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s ist fehlgeschlagen\n", args[0].c_str(), args[1].c_str());
    std::exit(1);
  }
  return run;
}

std::vector<fs::path> photos_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".JPG")
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

void measure(const fs::path& build_dir, const fs::path& data, int count, int width) {
  const fs::path shoot = data / ("phases-" + std::to_string(count) + "-" + std::to_string(width));
  if (!fs::exists(shoot / ".complete")) {
    fs::remove_all(shoot);
    run_child({(build_dir / "make_scale_shoot").string(), shoot.string(), "--count",
               std::to_string(count), "--width", std::to_string(width)});
    write_file(shoot / ".complete", "");
  }
  const std::vector<fs::path> photos = photos_in(shoot);
  const double n = static_cast<double>(photos.size());
  const fs::path scratch = fs::temp_directory_path() / ("kalvo-phases-" + std::to_string(getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "site");

  // The floor: one decode and one encode of every photo, as djpeg and cjpeg -quality 85 do
  // them (libjpeg-turbo, RGB, 4:2:0).
  double floor = 0;
  tjhandle decoder = tjInitDecompress(), encoder = tjInitCompress();
  for (const fs::path& photo : photos) {
    const std::string bytes = read_file_bytes(photo);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * (width / 2) * 3);
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    const double t0 = cpu_now();
    if (tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      rgb.data(), width, 0, width / 2, TJPF_RGB, 0) != 0 ||
        tjCompress2(encoder, rgb.data(), width, 0, width / 2, TJPF_RGB, &jpeg, &jpeg_size,
                    TJSAMP_420, 85, 0) != 0) {
      std::fprintf(stderr, "Boden nicht messbar: %s\n", tjGetErrorStr());
      std::exit(1);
    }
    floor += cpu_now() - t0;
    tjFree(jpeg);
  }
  tjDestroy(decoder);
  tjDestroy(encoder);

  // The build's steps, one photo after the other on this thread. The analysis' scan decodes every
  // photo; the build's takes the measures the analysis kept.
  double t0 = cpu_now();
  const ScanResult first = scan_images(shoot, ScanOptions{.workers = 1});
  const double analysis_scan = cpu_now() - t0;
  write_measure_memo(scratch / "memo.json", first.accepted);
  const MeasureMemo memo = read_measure_memo(scratch / "memo.json");
  t0 = cpu_now();
  (void)scan_images(shoot, ScanOptions{.workers = 1, .known_measures = &memo});
  const double scan = cpu_now() - t0;
  double hashing = 0, copy = 0;
  detail::TilePhaseTimes tiles;
  detail::tile_phase_times = &tiles;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const fs::path copied = scratch / "site" / photos[i].filename();
    t0 = cpu_now();
    copy_file_with_time(photos[i], copied);
    copy += cpu_now() - t0;
    const std::string bytes = read_file_bytes(copied);
    t0 = cpu_now();
    (void)sha256_hex(bytes);
    hashing += cpu_now() - t0;
    write_tile_set(bytes, scratch / "site" / (photos[i].filename().string() + ".tiles"), "set");
  }
  detail::tile_phase_times = nullptr;
  fs::remove_all(scratch / "site");

  // The real program: an analysis, then the build into its folder.
  const std::string app = (build_dir / "kalvo_tour_app").string();
  const fs::path out = scratch / "rundgang";
  run_child({app, "analyze", "--images", shoot.string(), "--output", out.string()});
  const ChildRun built =
      run_child({app, "build", "--images", shoot.string(), "--output", out.string()});
  fs::remove_all(scratch);

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  const int processors = CPU_COUNT(&allowed);
  const auto ms = [&](double seconds) { return seconds * 1000 / n; };
  const double steps =
      scan + hashing + copy + tiles.decode + tiles.levels + tiles.encodes + tiles.writes;
  std::printf("\n%d Fotos à %d px, %d Prozessoren\n", static_cast<int>(n), width, processors);
  std::printf(
      "  CPU-ms je Foto: Scan %.0f (in der Analyse %.0f) | Hash %.0f | Kopie %.0f | Dekodieren %.0f"
      " | Ebenen %.0f | Kodieren %.0f | Schreiben %.0f | Summe %.0f\n",
      ms(scan), ms(analysis_scan), ms(hashing), ms(copy), ms(tiles.decode), ms(tiles.levels),
      ms(tiles.encodes), ms(tiles.writes), ms(steps));
  std::printf("  Boden (1 Dekodierung + 1 JPEG wie djpeg/cjpeg -quality 85): %.0f CPU-ms je Foto\n",
              ms(floor));
  std::printf("  build nach analyze: %.0f CPU-ms je Foto, %.2f s Wandzeit, Spitze %ld MB\n",
              ms(built.cpu), built.wall, built.peak_kb / 1024);
  std::printf(
      "  build / Boden: CPU %.2f, Wandzeit x Prozessoren %.2f   (Ziel <= 1.5, Spitze < 1024 MB)\n",
      built.cpu / floor, built.wall * processors / floor);
}

}  // namespace

int main(int argc, char** argv) {
  init_image_library();
  const fs::path build_dir = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const int count = argc > 1 ? std::atoi(argv[1]) : 24;
  std::vector<int> widths;
  for (int i = 2; i < argc; ++i) widths.push_back(std::atoi(argv[i]));
  if (widths.empty()) widths = {5376, 11904};
  const char* data_env = std::getenv("KALVO_BENCH_DATA");
  const fs::path data =
      data_env ? fs::path(data_env) : fs::temp_directory_path() / "kalvo-scale-bench";
  fs::create_directories(data);
  for (int width : widths) measure(build_dir, data, count, width);
  return 0;
}
