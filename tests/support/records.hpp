// Image records built directly in tests (no files): capture times as seconds after a fixed
// moment, GPS offsets in metres, and the fingerprints the viewpoint tests read.
#pragma once

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/clock.hpp"

namespace kalvo_tour::testing {

/// The moment all test records count from: 2024-01-21 10:00:00.
inline LocalTime base_time() { return make_local_time(2024, 1, 21, 10, 0, 0); }

/// base_time() plus `seconds` (fractions down to a microsecond).
inline LocalTime at_seconds(double seconds) {
  return base_time() + std::chrono::microseconds(std::llround(seconds * 1e6));
}

/// Latitude of the test origin; offsets are applied north of it.
inline constexpr double kOriginLatitude = 48.0;
inline constexpr double kOriginLongitude = 11.0;

/// Degrees of latitude that span `metres` along a meridian (sphere of 6,371 km).
inline double degrees_north(double metres) {
  return metres / (6371000.0 * std::numbers::pi / 180.0);
}

struct RecordSpec {
  std::string id;
  double seconds = 0.0;           ///< After base_time().
  std::optional<double> north_m;  ///< GPS position this far north of the origin.
  std::optional<double> altitude_m;
  std::optional<double> direction;
  std::string hash;
  std::string signature;
  double brightness = 100.0;
  double edge_score = 50.0;
  std::vector<std::string> warnings;
};

inline ImageRecord make_record(const RecordSpec& spec) {
  ImageRecord record{.source = "/fotos/" + spec.id + ".JPG",
                     .scene_id = spec.id,
                     .captured_at = at_seconds(spec.seconds),
                     .width = 5376,
                     .height = 2688,
                     .brightness = spec.brightness,
                     .edge_score = spec.edge_score,
                     .is_panorama = true};
  if (spec.north_m) {
    record.latitude = kOriginLatitude + degrees_north(*spec.north_m);
    record.longitude = kOriginLongitude;
  }
  record.altitude_m = spec.altitude_m;
  record.gps_direction = spec.direction;
  record.perceptual_hash = spec.hash;
  record.file_signature = spec.signature;
  record.warnings = spec.warnings;
  record.relative_path = spec.id + ".JPG";
  return record;
}

inline std::vector<ImageRecord> make_records(const std::vector<RecordSpec>& specs) {
  std::vector<ImageRecord> records;
  for (const RecordSpec& spec : specs) records.push_back(make_record(spec));
  return records;
}

}  // namespace kalvo_tour::testing
