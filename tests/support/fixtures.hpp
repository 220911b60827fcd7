// Test photos made on the fly: small patterned JPEG, PNG and WebP images with any EXIF the
// tests need (times, sub-seconds, GPS, orientation), broken files and folder layouts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvo_tour/support/clock.hpp"

namespace kalvo_tour::testing {

enum class PhotoFormat { jpeg, png, webp };

/// Pixel content of a test photo.
enum class Pattern {
  texture,  ///< Colourful waves, edges and fine noise: a normal, detailed photo.
  flat,     ///< Every pixel the grey `level`: no detail at all.
};

/// Everything a test photo can carry. Designated initialisers pick what a test needs:
///   write_photo(dir / "R0010001.JPG", {.date_time_original = "2023:07:14 09:30:05",
///                                      .latitude = 52.5, .longitude = 13.4});
struct PhotoSpec {
  int width = 400;
  int height = 200;
  PhotoFormat format = PhotoFormat::jpeg;
  int quality = 90;  ///< JPEG / WebP quality.

  Pattern pattern = Pattern::texture;
  std::uint32_t seed = 1;  ///< Different seeds give visibly different photos (distinct hashes).
  int level = 128;         ///< Grey level of `flat`.
  double gain = 1.0;       ///< Multiplies the texture's values (0.02 gives a dark photo).
  int noise = 0;           ///< ± amplitude of per-pixel noise added on top (seeded by `noise_seed`).
  std::uint32_t noise_seed = 0;

  // EXIF. Times are written as given (text), so malformed values can be tested too.
  std::optional<std::string> date_time_original;   ///< Exif 36867, e.g. "2023:07:14 09:30:05".
  std::optional<std::string> date_time;            ///< IFD0 306.
  std::optional<std::string> subsec_time_original; ///< Exif 37521, e.g. "07".
  std::optional<int> orientation;                  ///< IFD0 274, 1..8.
  std::optional<std::string> make;                 ///< IFD0 271.
  std::optional<std::string> model;                ///< IFD0 272.

  /// GPS position in decimal degrees, written as degrees, minutes, seconds (absolute values).
  std::optional<double> latitude;
  std::optional<double> longitude;
  /// References as stored; default "N"/"S" and "E"/"W" from the sign; "" writes no reference.
  std::optional<std::string> latitude_ref;
  std::optional<std::string> longitude_ref;
  bool gps_refs_as_bytes = false;  ///< Store the references as BYTE values instead of ASCII.
  std::optional<double> altitude_m;  ///< Absolute value written; reference 1 when negative.
  std::optional<int> altitude_ref;   ///< Overrides the reference byte.
  std::optional<double> gps_direction;  ///< GPSImgDirection in degrees.

  /// Further EXIF tags written as given, after the ones above: key ("Exif.GPSInfo.GPSAltitude"),
  /// exiv2 type name ("Ascii", "Rational", "SRational", "Double", "Byte" …) and value text
  /// ("35/0"; for "Double" blank-separated numbers read with strtod, so "nan" and "inf" work).
  struct Tag {
    std::string key, type, value;
  };
  std::vector<Tag> extra_exif;

  /// File modification time to set after writing (local time).
  std::optional<LocalTime> modified;
};

/// The fixtures' bit mixer: a well-spread 32-bit hash of `x`, for seeded patterns and noise.
std::uint32_t mix_bits(std::uint32_t x);

/// The encoded file content of a spec.
std::string photo_bytes(const PhotoSpec& spec = {});

/// `encoded` (a JPEG, PNG or WebP file's bytes) with the EXIF fields of `spec` written into it;
/// the pixel fields of `spec` are not used.
std::string add_exif(const std::string& encoded, const PhotoSpec& spec);

/// Writes a photo (creating parent folders) and sets its modification time when given.
/// Returns `path`.
std::filesystem::path write_photo(const std::filesystem::path& path, const PhotoSpec& spec = {});

/// Writes several photos below `root`: pairs of relative path and spec.
void write_photos(const std::filesystem::path& root,
                  const std::vector<std::pair<std::string, PhotoSpec>>& photos);

/// Writes raw bytes (creating parent folders).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

/// Sets a file's modification time from a local time.
void set_modified_time(const std::filesystem::path& path, LocalTime time);

/// The first `keep` bytes of a valid photo: a file cut off in the middle.
std::string truncated(const std::string& bytes, double keep_fraction = 0.5);

/// A small, valid JPEG whose header claims `width` × `height` pixels (a decompression bomb
/// when the product is huge).
std::string jpeg_with_header_size(int width, int height);

/// A PNG with a correct IHDR claiming `width` × `height` and no image data.
std::string png_header_only(int width, int height);

}  // namespace kalvo_tour::testing
