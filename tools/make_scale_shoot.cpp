// Writes a large shoot as a photographer with a big job brings it home, for measuring how the
// commands grow with the number of photos: equirectangular JPEGs with full EXIF (capture time
// with sub-seconds, camera, GPS position, altitude and heading), taken
//
//   * in sessions over several days (one folder per day, pauses of hours between sessions),
//   * as bursts of three to five frames one to two seconds apart at each capture point,
//   * at spots revisited in a later session (the same GPS position, another time),
//   * with now and then a tripod timelapse of twelve frames fifteen seconds apart.
//
// The pixels are cheap but photo-like: smooth colour fields that differ per capture point, the
// burst's turn of the camera and sensor noise, so every frame has its own content and hash.
//
//   make_scale_shoot <folder> --count N [--width W] [--seed S] [--jobs J]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/image.hpp"
#include "support/fixtures.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double PI = std::numbers::pi;
constexpr double ORIGIN_LATITUDE = 47.3769;
constexpr double ORIGIN_LONGITUDE = 8.5417;
constexpr int PHOTOS_PER_SESSION = 400;
constexpr int SESSIONS_PER_DAY = 3;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}
double unit(std::uint64_t h) { return (mix(h) & 0xFFFFFF) / static_cast<double>(0xFFFFFF); }

struct Shot {
  std::string file;       // relative to the folder
  std::uint64_t place;    // seed of the capture point's look
  double seconds;         // after the first day's 08:00
  double heading;         // degrees
  double east, north;     // GPS position in metres from the origin
  double light = 1.0;
};

/// The shoot's plan: sessions, capture points with bursts, revisits and timelapses.
std::vector<Shot> plan(int count, std::uint64_t seed) {
  std::vector<Shot> shots;
  shots.reserve(count);
  struct Place {
    std::uint64_t look;
    double east, north;
  };
  std::vector<Place> visited;
  double east = 0, north = 0, clock = 0;
  int session = 0, point = 0;
  auto jitter = [&](std::uint64_t key, double amount) {
    return (unit(seed * 1000003 + key) - 0.5) * amount;
  };
  while (static_cast<int>(shots.size()) < count) {
    const int index = static_cast<int>(shots.size());
    if (index > 0 && index / PHOTOS_PER_SESSION != session) {
      session = index / PHOTOS_PER_SESSION;
      // A new session: later the same day, or the next morning.
      if (session % SESSIONS_PER_DAY == 0) {
        const double day = std::floor(clock / 86400.0) + 1;
        clock = day * 86400.0;
      } else {
        clock += 2 * 3600 + jitter(index, 1800);
      }
    }
    const int day = static_cast<int>(clock / 86400.0);
    Place place;
    const bool revisit = point % 7 == 3 && visited.size() > 40;
    if (revisit) {
      // Back at a spot of an earlier session: same position, the look of that spot.
      place = visited[static_cast<std::size_t>(mix(seed + point) % (visited.size() - 20))];
    } else {
      const double angle = unit(seed + 7 * point) * 2 * PI;
      east += 18 * std::cos(angle);
      north += 18 * std::sin(angle);
      place = {mix(seed * 31 + point), east, north};
      visited.push_back(place);
    }
    const bool timelapse = point % 50 == 25;
    const int frames = timelapse ? 12 : 3 + static_cast<int>(mix(seed + point * 13) % 3);
    const double base_heading = unit(seed + point * 17) * 360;
    for (int f = 0; f < frames && static_cast<int>(shots.size()) < count; ++f) {
      const int n = static_cast<int>(shots.size());
      Shot s;
      s.file = fmt::format("{:04}-{:02}-{:02}/R{:07}.JPG", 2024, 3, 11 + day, 10001 + n);
      s.place = place.look;
      s.seconds = clock + jitter(n + 77, 0.6);
      s.heading = timelapse ? base_heading : std::fmod(base_heading + f * 72 + jitter(n, 6), 360.0);
      s.east = place.east + jitter(n + 11, 3);
      s.north = place.north + jitter(n + 13, 3);
      s.light = timelapse ? 1.0 - 0.015 * f : 1.0;
      shots.push_back(s);
      clock += timelapse ? 15 : 1 + unit(n + 5) * 1.2;
    }
    clock += 40 + unit(seed + point * 3) * 60;
    ++point;
  }
  return shots;
}

/// Colour fields of the place (an 8 × 4 grid of random colours, smoothly interpolated around
/// the full turn), turned by the heading, with sensor noise.
std::string render_jpeg(const Shot& shot, int width, int height, std::uint64_t seed) {
  constexpr int GX = 8, GY = 4;
  double grid[GY + 1][GX][3];
  for (int y = 0; y <= GY; ++y)
    for (int x = 0; x < GX; ++x)
      for (int c = 0; c < 3; ++c)
        grid[y][x][c] = 40 + 180 * unit(shot.place * 131 + (y * GX + x) * 3 + c);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  const double turn = shot.heading / 360.0 * width;
  const std::uint64_t noise_key = mix(seed ^ std::hash<std::string>{}(shot.file));
  for (int v = 0; v < height; ++v) {
    const double gy = static_cast<double>(v) / height * GY;
    const int y0 = std::min(GY - 1, static_cast<int>(gy));
    const double ty = gy - y0;
    for (int u = 0; u < width; ++u) {
      double gx = std::fmod((u + turn) / width * GX, GX);
      const int x0 = static_cast<int>(gx) % GX, x1 = (x0 + 1) % GX;
      const double tx = gx - std::floor(gx);
      // Fine structure: stripes that depend on the place, as walls and floors give.
      const double detail = 12 * std::sin((u + turn) * 0.09 + (shot.place & 15)) *
                            std::cos(v * 0.13 + ((shot.place >> 4) & 15));
      std::uint64_t h = mix(noise_key + static_cast<std::uint64_t>(v) * width + u);
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(v) * width + u) * 3];
      for (int c = 0; c < 3; ++c) {
        const double top = grid[y0][x0][c] * (1 - tx) + grid[y0][x1][c] * tx;
        const double bottom = grid[y0 + 1][x0][c] * (1 - tx) + grid[y0 + 1][x1][c] * tx;
        const double noise = static_cast<double>((h >> (c * 8)) & 0xFF) / 255.0 * 10 - 5;
        const double value = ((top * (1 - ty) + bottom * ty) + detail) * shot.light + noise;
        px[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    }
  }
  VipsImage* raw = vips_image_new_from_memory(rgb.data(), rgb.size(), width, height, 3,
                                              VIPS_FORMAT_UCHAR);
  if (raw == nullptr) throw vips::VError();
  const vips::VImage image(raw);
  return kalvo_tour::blob_bytes(
      image.jpegsave_buffer(vips::VImage::option()->set("Q", 90)->set("strip", true)));
}

std::string exif_time(kalvo_tour::LocalTime t) {
  std::string text = kalvo_tour::iso_seconds(t);
  text[4] = text[7] = ':';
  text[10] = ' ';
  return text;
}

int usage() {
  std::fprintf(stderr,
               "Aufruf: make_scale_shoot <Ordner> --count N [--width B] [--seed S] [--jobs J]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  long count = 0, width = 1024, seed = 1, jobs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    try {
      auto value = [&]() -> long {
        if (i + 1 >= argc) throw std::invalid_argument(arg);
        return std::stol(argv[++i]);
      };
      if (arg == "--count")
        count = value();
      else if (arg == "--width")
        width = value();
      else if (arg == "--seed")
        seed = value();
      else if (arg == "--jobs")
        jobs = value();
      else if (!arg.empty() && arg[0] != '-' && folder.empty())
        folder = arg;
      else
        return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (folder.empty() || count < 1 || count > 1000000 || width < 64 || width > 16384) return usage();
  width -= width % 2;
  const int height = static_cast<int>(width / 2);
  if (jobs <= 0) jobs = std::clamp<long>(std::thread::hardware_concurrency(), 1, 8);

  kalvo_tour::init_image_library();
  const std::vector<Shot> shots = plan(static_cast<int>(count), static_cast<std::uint64_t>(seed));
  const kalvo_tour::LocalTime start = kalvo_tour::make_local_time(2024, 3, 11, 8);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex exif_mutex;
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < shots.size() && !failed; i = next++) {
        const Shot& s = shots[i];
        const std::string jpeg = render_jpeg(s, static_cast<int>(width), height,
                                             static_cast<std::uint64_t>(seed));
        const kalvo_tour::LocalTime t =
            start + std::chrono::microseconds(std::llround(s.seconds * 1e6));
        const auto milli = std::chrono::duration_cast<std::chrono::milliseconds>(
                               t - std::chrono::floor<std::chrono::seconds>(t))
                               .count();
        std::string bytes;
        {
          std::lock_guard lock(exif_mutex);
          bytes = kalvo_tour::testing::add_exif(
              jpeg, {.date_time_original = exif_time(t),
                     .date_time = exif_time(t),
                     .subsec_time_original = fmt::format("{:03}", milli),
                     .orientation = 1,
                     .make = "Kalvo",
                     .model = "Kalvo 360",
                     .latitude = ORIGIN_LATITUDE + s.north / 111320.0,
                     .longitude = ORIGIN_LONGITUDE +
                                  s.east / (111320.0 * std::cos(ORIGIN_LATITUDE * PI / 180.0)),
                     .altitude_m = 408.0,
                     .gps_direction = s.heading});
        }
        const fs::path path = folder / s.file;
        kalvo_tour::testing::write_bytes(path, bytes);
        kalvo_tour::testing::set_modified_time(path, t + std::chrono::seconds(2));
      }
    } catch (const std::exception& e) {
      if (!failed.exchange(true)) std::fprintf(stderr, "Fehler: %s\n", e.what());
    }
  };
  std::vector<std::thread> workers;
  for (long j = 0; j < jobs; ++j) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
  if (failed) return 1;
  std::printf("%zu Aufnahmen in %s geschrieben (%ld × %d).\n", shots.size(),
              folder.string().c_str(), width, height);
  return 0;
}
