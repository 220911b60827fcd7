// Test photos laid out the way consumer 360-degree cameras write them: the makers' EXIF and
// GPano XMP written by exiftool, embedded MPF previews, and unstitched dual-fisheye pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalvo_tour::testing {

/// One camera's file, small: the picture keeps the camera's size ratio (all of them 2:1) and
/// its metadata layout.
struct CameraShot {
  std::string name;             ///< File stem, e.g. "theta-z1".
  std::string make, model;      ///< IFD0 Make and Model.
  int camera_width = 0;         ///< The size the camera writes (for the record only).
  int camera_height = 0;
  std::optional<double> pose_heading, pose_pitch, pose_roll;  ///< GPano; absent: not written.
  bool gpano = false;           ///< Writes a GPano block (ProjectionType equirectangular).
  std::optional<double> gps_direction;  ///< GPSImgDirection
  std::string gps_direction_ref;        ///< GPSImgDirectionRef, "T" or "M"
  bool mpf_preview = false;     ///< A quarter-size preview appended as a second MPF image.
  bool dual_fisheye = false;    ///< Two discs on black: the camera's unstitched output.
  std::string projection;       ///< GPano ProjectionType other than equirectangular.
};

/// The shots of the cameras photographers bring, one per camera, plus their unstitched
/// dual-fisheye pictures.
const std::vector<CameraShot>& camera_shots();

/// Tag assignments in exiftool's form ("-XMP-GPano:PoseRollDegrees=-3.74") written into `file`
/// in place. Throws std::runtime_error when exiftool is missing or fails.
void write_tags_with_exiftool(const std::filesystem::path& file,
                              const std::vector<std::string>& assignments);

/// What exiftool reads of `file` for the given tags ("-MPF:NumberOfImages"), one value per line.
std::string read_tags_with_exiftool(const std::filesystem::path& file,
                                    const std::vector<std::string>& tags);

/// `primary` (a JPEG) with an MPF index (APP2) naming itself and `preview`, which follows it.
std::string with_mpf_preview(const std::string& primary, const std::string& preview);

/// A 2:1 JPEG of two textured fisheye discs on black, as a dual-fisheye camera writes it before
/// stitching. `overfill` > 1 makes the discs larger than the halves (cut at top and bottom).
std::string dual_fisheye_jpeg(int width, int height, std::uint32_t seed = 1,
                              double overfill = 1.0);

/// Writes the shot as `{dir}/{name}.JPG` (400 × 200 pixels) captured at `date_time` (EXIF
/// form) at the position, with all its tags. Returns the path.
std::filesystem::path write_camera_shot(const std::filesystem::path& dir, const CameraShot& shot,
                                        const std::string& date_time, double latitude,
                                        double longitude, std::uint32_t seed);

}  // namespace kalvo_tour::testing
