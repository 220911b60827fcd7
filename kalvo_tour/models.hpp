// Records that every stage of the pipeline passes on, with their defaults and derived values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

inline constexpr const char* VERSION = "1.3.1";
inline constexpr const char* APP_TITLE = "Kalvo-Rundgang Generator";
inline constexpr const char* DEFAULT_TITLE = "Virtueller 360-Grad-Rundgang";

/// One German progress line; an empty function means silence.
using ProgressCallback = std::function<void(const std::string&)>;

/// Sends `message` through `progress` when it is set.
inline void report(const ProgressCallback& progress, const std::string& message) {
  if (progress) progress(message);
}

/// One panorama that passed the scan. Built once, copied to change.
struct ImageRecord {
  std::filesystem::path source;  ///< Absolute path under the resolved scan root.
  std::string scene_id;          ///< Lower-case slug of the stem, unique in the scan.
  LocalTime captured_at{};       ///< Camera local time, microseconds.
  int width = 0;                 ///< Stored pixels, before EXIF orientation.
  int height = 0;
  double brightness = 0.0;  ///< Mean grey level 0..255 of the reduced grey copy.
  double edge_score = 0.0;  ///< Variance of the edge-filtered reduced grey copy.
  bool is_panorama = false;
  bool is_nearly_black = false;
  std::optional<double> latitude;       ///< Decimal degrees, south negative.
  std::optional<double> longitude;      ///< Decimal degrees, west negative.
  std::optional<double> altitude_m;     ///< Metres, negative below sea level.
  std::optional<double> gps_direction;  ///< Degrees as stored, not normalised.
  std::vector<std::string> warnings;
  std::string relative_path;                ///< Relative to the scan root, "/" separated.
  std::string capture_time_source = "exif";  ///< "exif" or "file".
  std::int64_t file_size = 0;
  std::string file_signature;   ///< SHA-256, 64 lower-case hex digits; empty: not computed.
  std::string perceptual_hash;  ///< Difference hash, 16 lower-case hex digits; empty: none.
  /// GPSImgDirectionRef as stored, upper case: "T" (true north), "M" (magnetic) or empty.
  std::string gps_direction_ref;
  /// The camera's pose from the photo's GPano XMP, in degrees as stored: the compass heading
  /// of the picture's centre, the centre's elevation above the horizon (pitch) and the roll
  /// of the horizon (positive: it turns counter-clockwise in the picture).
  std::optional<double> pose_heading;
  std::optional<double> pose_pitch;
  std::optional<double> pose_roll;

  /// Last component of `source` as found on disk.
  std::string filename() const;
  /// Both latitude and longitude present.
  bool has_gps() const { return latitude.has_value() && longitude.has_value(); }
  /// scene_id plus the lower-cased extension of source (".jpg" when there is none).
  std::string asset_name() const;

  bool operator==(const ImageRecord&) const = default;
};

/// A file that is not used, and why.
struct ExcludedImage {
  std::filesystem::path source;
  std::string reason;
  bool operator==(const ExcludedImage&) const = default;
};

/// The outcome of a scan; the scanner fills and replaces both lists.
struct ScanResult {
  std::vector<ImageRecord> accepted;
  std::vector<ExcludedImage> excluded;
  std::size_t total() const { return accepted.size() + excluded.size(); }
};

/// Options of one analysis or build run; front ends apply lower bounds before building it.
struct BuildOptions {
  std::filesystem::path image_dir;
  std::filesystem::path output_dir;
  std::optional<std::filesystem::path> floorplan;
  int floorplan_page = 1;  ///< Counted from 1.
  std::optional<std::filesystem::path> profile;
  std::optional<std::string> title;
  std::vector<std::string> floor_labels{"Ebene"};
  double station_gap_seconds = 300.0;
  double station_radius_m = 12.0;
  double session_gap_seconds = 300.0;
  std::string route_strategy = "recommended";
  bool recursive = true;
  bool include_dark = false;
  bool include_non_panoramas = false;
  bool skip_derived_images = true;
  bool deduplicate_images = true;
  bool detect_timelapses = true;
  double timelapse_gap_seconds = 0.0;
  int timelapse_min_images = 10;
  double timelapse_interval_tolerance_percent = 50.0;
  double timelapse_playback_fps = 10.0;
};

/// Outcome of a site build.
struct BuildResult {
  std::filesystem::path output_dir;
  std::filesystem::path index_file;
  std::filesystem::path data_file;
  int accepted_images = 0;
  int excluded_images = 0;
  int station_count = 0;
  int floor_count = 0;
  std::optional<std::filesystem::path> backup_dir;
  std::optional<std::filesystem::path> proposal_index;
  std::vector<std::string> warnings;
};

/// Outcome of an analysis run.
struct AnalysisResult {
  std::filesystem::path output_dir;  ///< The report folder.
  std::filesystem::path index_file;
  std::filesystem::path data_file;
  int accepted_images = 0;
  int excluded_images = 0;
  int station_count = 0;
  int proposal_count = 0;
  std::string recommended_strategy;
  std::optional<std::filesystem::path> backup_dir;
  Json analysis;
};

}  // namespace kalvo_tour
