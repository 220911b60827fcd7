// Image scanner: turns a folder of photos into accepted panorama records (capture time, GPS,
// size, quality measures, fingerprints, scene ids) and excluded files with German reasons.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/image.hpp"

namespace kalvo_tour {

/// File extensions that make a file a candidate, compared after case folding.
inline const std::vector<std::string> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp"};

inline constexpr int EXIF_CAPTURED_AT = 36867;   ///< DateTimeOriginal (Exif directory).
inline constexpr int EXIF_MODIFIED_AT = 306;     ///< DateTime (main directory, IFD0).
inline constexpr int EXIF_SUBSECOND_AT = 37521;  ///< SubSecTimeOriginal (Exif directory).
inline constexpr int EXIF_GPS_INFO = 34853;      ///< Pointer to the GPS directory.

/// Why a 2:1 picture of two fisheye discs (a camera's unstitched output) is left out.
inline constexpr const char* DUAL_FISHEYE_REASON =
    "Doppel-Fischauge: nicht zu einem Panorama zusammengesetzt";

/// What the scan measured of a photo's pixels (its one reduced decode), kept by the file's
/// SHA-256 so that a later scan of the same bytes need not decode them again.
struct KnownMeasures {
  double brightness = 0;
  double edge_score = 0;
  std::string perceptual_hash;
  bool operator==(const KnownMeasures&) const = default;
};
using MeasureMemo = std::map<std::string, KnownMeasures>;  ///< By file_signature.

/// The file beside a report that keeps the measures of its scan's accepted photos.
inline constexpr const char* SCAN_MEASURES_RECORD = ".kalvo-scan-measures.json";

/// Writes the measures of `records` to `file` with the revision of the measuring code.
/// Throws Error(os_error).
void write_measure_memo(const std::filesystem::path& file, const std::vector<ImageRecord>& records);

/// The measures kept in `file`; empty when it is missing, unreadable, of another revision or in
/// any way not as written (then every photo is decoded again).
MeasureMemo read_measure_memo(const std::filesystem::path& file);

/// The switches of a scan. Build it from run options with scan_options().
struct ScanOptions {
  bool recursive = true;              ///< Also walk sub-folders.
  bool include_dark = false;          ///< Keep nearly black images.
  bool include_non_panoramas = false; ///< Keep images whose aspect ratio is not about 2:1.
  bool skip_derived_images = true;    ///< Leave out previews, thumbnails and exports.
  bool deduplicate_images = true;     ///< Merge byte copies and files of the same second.
  /// Files examined at once; 0 means one per usable processor. The result does not depend on it.
  int workers = 0;
  /// Measures of earlier scans: a file whose SHA-256 is listed is not decoded again (the
  /// result is the same). Not owned; may be null.
  const MeasureMemo* known_measures = nullptr;
};

/// The scan switches of a run's options (workers: one per usable processor).
ScanOptions scan_options(const BuildOptions& options);

/// Scans `image_dir`: every candidate file (extension .jpg, .jpeg, .png, .webp in any case) is
/// read once and either accepted or excluded with a reason. Sends "Prüfe Bild {i}/{n}: {name}"
/// for every candidate, in candidate order, on the calling thread.
/// Accepted records are sorted by capture time, relative path and file name and carry scene ids.
/// Throws Error(not_found) "Bilderordner nicht gefunden: {root}", Error(invalid_value)
/// "Keine unterstützten Bilddateien in {root} gefunden." and, when nothing usable is left,
/// Error(invalid_value) "Nach der Prüfung ist kein verwendbares Panorama übrig.". Problems of
/// single files never end the scan: they become exclusions "nicht lesbar: …".
ScanResult scan_images(const std::filesystem::path& image_dir, const ScanOptions& options = {},
                       const ProgressCallback& progress = {});

/// SHA-256 of the whole file as 64 lower-case hex digits. Throws Error(os_error) when the file
/// cannot be read.
std::string file_signature(const std::filesystem::path& path);

/// 64-bit difference hash as 16 lower-case hex digits: luma resampled to 9 × 8 (Lanczos),
/// one bit per cell that is brighter than its right neighbour, row 0 column 0 in the most
/// significant bit. Pass the image turned upright.
std::string difference_hash(const vips::VImage& image);
/// The same for grey pixels.
std::string difference_hash(const GreyPixels& grey);

/// Copies of `records` in the same order with unique scene ids: the slug of the file stem
/// ("panorama" when empty), then "-2", "-3" … for repeats.
std::vector<ImageRecord> assign_scene_ids(const std::vector<ImageRecord>& records);

namespace detail {

/// A stored EXIF value as the scanner sees it: its numbers (rationals as numerator and
/// denominator), its text, and whether it was stored as bytes.
struct ExifValue {
  enum class Kind { text, bytes, integer, rational, real, other };
  Kind kind = Kind::other;
  std::string text;                                     ///< kind text (NULs stripped)
  std::vector<std::int64_t> integers;                   ///< kind bytes, integer
  std::vector<std::pair<std::int64_t, std::int64_t>> rationals;  ///< kind rational
  std::vector<double> reals;                            ///< kind real
  std::size_t count() const;
};

/// Entry `index` of a value as a float: numbers and numeric text directly, a rational with a
/// non-zero denominator as the quotient; nothing otherwise, and nothing for a value that is not
/// finite (NaN, infinities, text beyond the range of a double).
std::optional<double> as_float(const ExifValue& value, std::size_t index = 0);

/// One upper-case reference letter; bytes are read as ASCII; `fallback` when empty.
char gps_reference(const std::optional<ExifValue>& reference, char fallback);

/// Degrees + minutes / 60 + seconds / 3600 of the first three entries, negated when the
/// reference (fallback "N") is `negative_reference`; nothing with fewer than three usable entries
/// or when the sum is not finite.
std::optional<double> gps_coordinate(const std::optional<ExifValue>& values,
                                     const std::optional<ExifValue>& reference,
                                     char negative_reference);

/// "%Y:%m:%d %H:%M:%S" or "%Y-%m-%d %H:%M:%S" covering the whole text, plus the sub-second
/// digits (first six, right-padded) as microseconds; nothing when the text does not parse.
std::optional<LocalTime> parse_exif_time(std::string_view text, std::string_view subseconds);

/// Brightness and edge score of an 8-bit grey image that has already been fitted into
/// 320 × 160: mean grey level, and the population variance of the 3×3 edge filter (8 at the
/// centre, −1 around it, clipped to 0..255; border pixels keep their values).
std::pair<double, double> grey_quality(const GreyPixels& grey);

/// Whether a 2:1 grey picture shows two fisheye discs side by side: in both halves the
/// surroundings of the half's inscribed disc are black while the disc's rim is lit in at least
/// six of eight sectors (an equirectangular picture has no such edge at equal elevations).
bool looks_dual_fisheye(const GreyPixels& grey);

/// The warning texts of a record in their fixed order (file time, GPS, aspect ratio,
/// darkness, detail); reads capture_time_source, GPS, size, brightness and edge_score.
std::vector<std::string> record_warnings(const ImageRecord& record);

/// Why the scan leaves a record out: the aspect-ratio text for a non-panorama, then
/// "nahezu schwarzes Bild", each unless its option keeps such images.
std::optional<std::string> exclusion_reason(const ImageRecord& record, const ScanOptions& options);

/// Everything the scan learns from one file, or the reason it cannot be used.
struct FileOutcome {
  std::optional<ImageRecord> record;  ///< Set when the file could be read.
  std::string reason;                 ///< Exclusion reason otherwise (or of the record).
};

/// Examines one candidate (derived test, read, measures, metadata, fingerprints, warnings,
/// dual-fisheye, panorama and darkness rules). A 2:1 picture is taken for two unstitched
/// fisheye discs by the first of: a GPano projection other than equirectangular (an
/// equirectangular one settles it the other way), a camera model with one of its unstitched
/// sizes, looks_dual_fisheye on the reduced decode; such a file is always left out with
/// DUAL_FISHEYE_REASON. Per-file problems become a reason, never an exception.
FileOutcome examine_file(const std::filesystem::path& path, const std::filesystem::path& root,
                         const ScanOptions& options);

/// The candidate files below an already resolved root, sorted as the scan examines them.
std::vector<std::filesystem::path> collect_candidates(const std::filesystem::path& root,
                                                      bool recursive);

}  // namespace detail
}  // namespace kalvo_tour
