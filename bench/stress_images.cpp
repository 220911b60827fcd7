// Stress run of the parallel image work: the scan's decode and the report images (thumbnail and
// preview per photo) over a generated shoot, with many workers, round after round. Each round
// runs in a child process, so a crash or a sanitizer report is counted instead of ending the
// run. Prints the rounds that crashed, failed or were reported.
//
// Usage: bench_stress_images [--photos N (2000)] [--rounds R (20)] [--workers W (0: all)]
//                            [--size WxH (1024x512)] [--vector] [--keep DIR]
//   --vector  switches libvips' run-time compiled vector code back on in the children (the
//             state before the fix), to show the difference in one binary.
//   --keep    generates the shoot into DIR once and reuses it on later runs.
// Sanitizer builds (build-asan, build-tsan) need nothing else: the children's reports are
// written to <shoot>/reports/round-N.* and counted.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>
#include <vips/vector.h>

#include "kalvo_tour/report_images.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/image.hpp"

extern char** environ;

namespace fs = std::filesystem;
using vips::VImage;
using namespace kalvo_tour;

#ifdef __SANITIZE_THREAD__
// GLib and libvips are not built for the thread sanitizer and synchronise with their own
// futex-based locks and atomics, which it cannot see: what their own code does to memory is
// not checked (and reports with their frames are noise). Races in this program's code are.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libvips.so.42\ncalled_from_lib:liborc-0.4.so.0\n"
         "called_from_lib:libexiv2.so.27\ncalled_from_lib:libjpeg.so.62\n"
         "called_from_lib:libturbojpeg.so.0\ncalled_from_lib:libpng16.so.16\n"
         "called_from_lib:libwebp.so.7\ncalled_from_lib:libcrypto.so.3\n"
         "race:libglib-2.0.so.0\nrace:libvips.so.42\n";
}
#endif

namespace {

struct Options {
  int photos = 2000;
  int rounds = 20;
  int workers = 0;
  int width = 1024;
  int height = 512;
  bool vector = false;
  fs::path keep;
  // Child only.
  fs::path child_shoot;
  int round = -1;
};

// A few distinct photo-like images, copied under many names: every file is read and decoded
// on its own, whatever its bytes.
void generate_shoot(const fs::path& dir, const Options& o) {
  fs::create_directories(dir / "photos");
  constexpr int kDistinct = 16;
  std::vector<fs::path> bases;
  for (int seed = 0; seed < kDistinct; ++seed) {
    VImage xy = VImage::xyz(o.width, o.height);
    VImage x = xy[0], y = xy[1];
    VImage r = (x * (0.01 + 0.002 * seed)).sin() * 70 + (y * 0.3).sin() * 12 + 120;
    VImage g = (y * 0.02 + seed).cos() * 60 + ((x + y) * 0.21).sin() * 14 + 110;
    VImage b = ((x - y) * 0.01 * (seed + 1)).sin() * 80 + 100;
    VImage noise = VImage::gaussnoise(o.width, o.height, VImage::option()->set("sigma", 10.0));
    VImage image = (r.bandjoin(g).bandjoin(b) + noise).cast(VIPS_FORMAT_UCHAR);
    const fs::path base = dir / ("base-" + std::to_string(seed) + ".jpg");
    image.jpegsave(base.c_str(), VImage::option()->set("Q", 90));
    bases.push_back(base);
  }
  for (int i = 0; i < o.photos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "R%07d.JPG", i);
    fs::copy_file(bases[i % kDistinct], dir / "photos" / name,
                  fs::copy_options::overwrite_existing);
  }
  std::FILE* marker = std::fopen((dir / "ready").c_str(), "w");
  if (marker) {
    std::fprintf(marker, "%d %dx%d\n", o.photos, o.width, o.height);
    std::fclose(marker);
  }
}

// One round: scan (read, hash, EXIF, grey decode and measures) and the report images of every
// accepted photo, with the given workers.
int child_round(const Options& o) {
  init_image_library();
  if (o.vector) vips_vector_set_enabled(TRUE);
  const fs::path out = o.child_shoot / "out" / std::to_string(o.round);
  fs::remove_all(out);
  ScanOptions scan{.include_dark = true, .include_non_panoramas = true,
                   .skip_derived_images = false, .deduplicate_images = false,
                   .workers = o.workers};
  const ScanResult result = scan_images(o.child_shoot / "photos", scan);
  ReportImagePlan plan;
  for (const ImageRecord& record : result.accepted) {
    plan.thumbnails.push_back({record, out / "thumbs" / (record.scene_id + ".jpg"), ""});
    plan.previews.push_back({record, out / "previews" / (record.scene_id + ".jpg"), ""});
  }
  write_report_images(plan, {}, o.workers);
  const std::size_t written = plan.thumbnails.size() + plan.previews.size();
  fs::remove_all(out);
  return written == 2 * std::size_t(o.photos) ? 0 : 3;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--photos") o.photos = std::max(1, std::atoi(value()));
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(value()));
    else if (a == "--workers") o.workers = std::atoi(value());
    else if (a == "--size") {
      if (std::sscanf(value(), "%dx%d", &o.width, &o.height) != 2) return false;
    } else if (a == "--vector") o.vector = true;
    else if (a == "--keep") o.keep = value();
    else if (a == "--child") o.child_shoot = value();
    else if (a == "--round") o.round = std::atoi(value());
    else return false;
  }
  return true;
}

// Runs one round in a child process; returns its wait status.
int spawn_round(const char* self, const Options& o, const fs::path& shoot, int round) {
  const fs::path reports = shoot / "reports";
  const std::string log = (reports / ("round-" + std::to_string(round))).string();
  // Sanitizer reports go to files and end the child with status 66; leaks of the libraries'
  // global state are not what this run looks for.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) && std::strncmp(*e, "TSAN_OPTIONS=", 13))
      env_strings.emplace_back(*e);
  }
  env_strings.push_back("ASAN_OPTIONS=exitcode=66:detect_leaks=0:abort_on_error=0:log_path=" +
                        log);
  env_strings.push_back("TSAN_OPTIONS=exitcode=66:halt_on_error=0:report_signal_unsafe=0:"
                        "log_path=" + log);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // GLib's slice allocator hands memory between threads in ways a sanitizer cannot follow,
  // and hides its blocks from the address checks.
  env_strings.push_back("G_SLICE=always-malloc");
#endif
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> args = {self,  "--child",  shoot.string(),
                                   "--round", std::to_string(round),
                                   "--photos", std::to_string(o.photos),
                                   "--workers", std::to_string(o.workers)};
  if (o.vector) args.push_back("--vector");
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool has_report(const fs::path& reports, int round) {
  const std::string prefix = "round-" + std::to_string(round) + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(reports, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0 && fs::file_size(entry.path()) > 0)
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_stress_images [--photos N] [--rounds R] [--workers W] "
                 "[--size WxH] [--vector] [--keep DIR]\n");
    return 2;
  }
  if (!o.child_shoot.empty()) return child_round(o);

  fs::path shoot = o.keep;
  bool temporary = false;
  if (shoot.empty()) {
    std::string pattern = (fs::temp_directory_path() / "kalvo-stress-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    shoot = pattern;
    temporary = true;
  }
  if (!fs::exists(shoot / "ready")) {
    init_image_library();
    std::printf("generating %d photos of %dx%d in %s\n", o.photos, o.width, o.height,
                shoot.c_str());
    generate_shoot(shoot, o);
  } else {
    o.photos = static_cast<int>(std::distance(fs::directory_iterator(shoot / "photos"),
                                              fs::directory_iterator()));
  }
  fs::remove_all(shoot / "reports");
  fs::create_directories(shoot / "reports");

  const char* self = "/proc/self/exe";
  char resolved[4096] = {};
  const ssize_t n = ::readlink(self, resolved, sizeof resolved - 1);
  const std::string exe = n > 0 ? std::string(resolved, std::size_t(n)) : std::string(argv[0]);
  std::printf("rounds %d, photos %d, workers %d (0: one per processor, here %u), vector code %s\n",
              o.rounds, o.photos, o.workers, std::thread::hardware_concurrency(),
              o.vector ? "on" : "off");
  int crashed = 0, failed = 0, reported = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < o.rounds; ++round) {
    const int status = spawn_round(exe.c_str(), o, shoot, round);
    const bool report = has_report(shoot / "reports", round);
    if (status < 0) {
      ++failed;
      std::printf("round %d: could not start\n", round);
    } else if (WIFSIGNALED(status)) {
      ++crashed;
      std::printf("round %d: crashed with signal %d (%s)\n", round, WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
    } else if (WEXITSTATUS(status) == 66 || report) {
      ++reported;
      std::printf("round %d: sanitizer report in %s/round-%d.*\n", round,
                  (shoot / "reports").c_str(), round);
    } else if (WEXITSTATUS(status) != 0) {
      ++failed;
      std::printf("round %d: exit status %d\n", round, WEXITSTATUS(status));
    }
    std::fflush(stdout);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d rounds in %.1f s: %d crashed, %d with sanitizer reports, %d failed otherwise\n",
              o.rounds, seconds, crashed, reported, failed);
  if (temporary) fs::remove_all(shoot);
  return crashed + reported + failed == 0 ? 0 : 1;
}
