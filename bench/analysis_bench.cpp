// Route analysis speed on generated records: a walk of capture points in a few sessions, five
// images per point, with GPS, headings and difference hashes. Prints the time of analyze_routes
// for two sizes and how the time grows against records x largest session.
//
//   build-<name>/bench/bench_analysis [records]   (default 20000)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/route_analysis.hpp"
#include "kalvo_tour/support/clock.hpp"

namespace {

using kalvo_tour::ImageRecord;

constexpr int kImagesPerPoint = 5;
constexpr int kSessions = 5;
constexpr double kMetresPerDegree = 6371000.0 * 3.141592653589793 / 180.0;

/// `records` images: capture points 30 s and 15-25 m apart, sessions an hour apart; within a
/// point the images are 3 s apart, turn by 72 degrees and differ by a few hash bits. Every
/// twentieth point holds a steady series of ten images of one viewpoint (a timelapse).
std::vector<ImageRecord> generate(int records) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t wanted = static_cast<std::size_t>(records);
  const std::size_t per_session = (wanted + kSessions - 1) / kSessions;
  std::vector<ImageRecord> result;
  result.reserve(wanted);
  double north = 0.0, east = 0.0, seconds = 0.0;
  std::size_t next_session = per_session;
  for (int p = 0; result.size() < wanted; ++p) {
    if (result.size() >= next_session) {
      seconds += 3600.0;
      next_session += per_session;
    }
    const double angle = unit(random) * 2.0 * 3.141592653589793;
    const double step = 15.0 + unit(random) * 10.0;
    north += step * std::cos(angle);
    east += step * std::sin(angle);
    const std::uint64_t base_hash = random();
    const bool steady = p % 20 == 0;
    const int images = steady ? 10 : kImagesPerPoint;
    for (int i = 0; i < images && result.size() < wanted; ++i) {
      ImageRecord record;
      record.scene_id = fmt::format("r{:07d}", result.size());
      record.source = "/fotos/" + record.scene_id + ".jpg";
      record.relative_path = record.scene_id + ".jpg";
      record.captured_at = kalvo_tour::make_local_time(2024, 1, 21, 8) +
                           std::chrono::microseconds(std::llround(seconds * 1e6));
      record.width = 5376;
      record.height = 2688;
      record.brightness = 90.0 + 40.0 * unit(random);
      record.edge_score = 100.0 + 900.0 * unit(random);
      record.is_panorama = true;
      record.latitude = 48.0 + (north + unit(random) * 0.5) / kMetresPerDegree;
      record.longitude = 11.0 + (east + unit(random) * 0.5) / kMetresPerDegree /
                                    std::cos(48.0 * 3.141592653589793 / 180.0);
      record.altitude_m = 520.0 + unit(random);
      const std::uint64_t hash = steady ? base_hash : base_hash ^ (random() & random() & random());
      record.perceptual_hash = fmt::format("{:016x}", hash);
      record.gps_direction = steady ? 10.0 : 72.0 * i;
      record.file_signature = fmt::format("{:064x}", result.size());
      result.push_back(std::move(record));
      seconds += 3.0;
    }
    seconds += 30.0;
  }
  return result;
}

/// One capture point of `count` alike images taken at irregular intervals (no timelapse):
/// hashes a few bits apart, headings within a few degrees. Every pair has to be ruled out as a
/// different viewpoint before the group is dropped.
std::vector<ImageRecord> alike_images(int count) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<ImageRecord> result;
  double seconds = 0.0;
  for (int i = 0; i < count; ++i) {
    ImageRecord record;
    record.scene_id = fmt::format("a{:07d}", i);
    record.source = "/fotos/" + record.scene_id + ".jpg";
    record.captured_at = kalvo_tour::make_local_time(2024, 1, 21, 8) +
                         std::chrono::microseconds(std::llround(seconds * 1e6));
    record.width = 5376;
    record.height = 2688;
    record.is_panorama = true;
    record.perceptual_hash = fmt::format("{:016x}", (random() & random() & random()) & 0x0707);
    record.gps_direction = 100.0 + 4.0 * unit(random);
    result.push_back(std::move(record));
    seconds += i % 2 == 0 ? 1.0 : 5.0 + 20.0 * unit(random);
  }
  return result;
}

struct Timing {
  double seconds = 0.0;
  std::size_t stations = 0;
  std::size_t proposals = 0;
  std::size_t sessions = 0;
};

Timing time_analysis(const std::vector<ImageRecord>& records) {
  const auto start = std::chrono::steady_clock::now();
  const kalvo_tour::Json document = kalvo_tour::analyze_routes(records);
  const auto end = std::chrono::steady_clock::now();
  return Timing{.seconds = std::chrono::duration<double>(end - start).count(),
                .stations = document["stats"]["stations"].get<std::size_t>(),
                .proposals = document["stats"]["proposals"].get<std::size_t>(),
                .sessions = document["stats"]["sessions"].get<std::size_t>()};
}

double median_seconds(const std::vector<ImageRecord>& records, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(time_analysis(records).seconds);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const auto full_records = generate(records);
  const auto half_records = generate(records / 2);

  // The first analysis in a fresh process also pays for mapping its memory, as a real run does.
  const Timing first = time_analysis(full_records);
  std::printf(
      "analyze_routes, first run: %d records, %zu capture points, %zu sessions, "
      "%zu proposals: %.3f s\n",
      records, first.stations, first.sessions, first.proposals, first.seconds);

  const double half = median_seconds(half_records, 3);
  const double full = median_seconds(full_records, 3);
  std::printf("analyze_routes, median of 3 later runs: %d records %.3f s, %d records %.3f s\n",
              records / 2, half, records, full);
  // Doubling the records doubles the points per session: records x largest session grows 4x.
  std::printf("time ratio for 2x records: %.2f (records x largest session: 4.00)\n", full / half);

  const auto alike = alike_images(4000);
  const Timing one_point = time_analysis(alike);
  std::printf("analyze_routes, one capture point of 4000 alike images: %zu proposals, %.3f s\n",
              one_point.proposals, one_point.seconds);
  return 0;
}
