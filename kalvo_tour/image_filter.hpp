// Derived images and duplicates: recognises previews, thumbnails and exports, and merges
// byte-identical copies and several files of the same capture second into one kept record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kalvo_tour/models.hpp"

namespace kalvo_tour {

/// Folder names (lower case) that mark derived material.
inline const std::vector<std::string> DERIVED_DIRECTORY_NAMES = {
    ".cache",  "cache",     "derived",    "export", "exports",  "irfanview", "preview",
    "previews", "rundgang-vorschlaege", "thumb", "thumbnail", "thumbnails", "thumbs",
    "vorschau", "vorschaubilder"};

/// Searched case-insensitively in a file's stem.
inline constexpr const char* DERIVED_FILE_PATTERN =
    R"((?:^|[-_. ])(?:preview|thumbnail|thumb|vorschau)(?:[-_. ]|$))";

/// Matched case-insensitively against the whole file name (the camera's own naming).
inline constexpr const char* CAMERA_FILE_PATTERN = R"(^R\d{7,}\.(?:jpe?g|png|webp)$)";

/// "abgeleitete Vorschau in Ordner '{folder}'" when a folder between `root` and the file is a
/// derived folder (the alphabetically first one, case-folded), "Dateiname kennzeichnet eine
/// Vorschau" when the stem is named like a preview, nothing otherwise.
std::optional<std::string> derived_image_reason(const std::filesystem::path& path,
                                                const std::filesystem::path& root);

/// Number of differing bits of two hex hashes; 64 when either is empty or not hexadecimal.
int hamming_distance(std::string_view a, std::string_view b);

/// Kept records (in scan order) and the exclusions of the merged ones (sorted by path).
struct DeduplicationResult {
  std::vector<ImageRecord> kept;
  std::vector<ExcludedImage> excluded;
};

/// Merges byte-identical files and files of the same capture second (groups chain); keeps the
/// preferred record of each group: camera file name, EXIF time, shallower path, quality, later
/// path text.
DeduplicationResult deduplicate_records(const std::vector<ImageRecord>& records);

namespace detail {

/// The capture time with its microseconds set to 0.
LocalTime capture_second(LocalTime time);

/// Preference of a record; the larger tuple wins.
using Preference = std::tuple<int, int, int, double, std::string>;
Preference preference(const ImageRecord& record);

/// Why `merged` gives way to `kept`.
std::string duplicate_reason(const ImageRecord& kept, const ImageRecord& merged);

}  // namespace detail
}  // namespace kalvo_tour
