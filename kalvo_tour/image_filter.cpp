/*
 * Decides which images a tour leaves out, and why. derived_image_reason judges one path by its
 * folders and its stem. deduplicate_records takes a whole list: it joins records that share a file
 * signature or a capture second, keeps the record with the highest preference in each group and
 * words a reason for each of the others. Joins chain, so two records can share a group with
 * nothing in common but a third one between them. Within this flow the perceptual hash shapes the
 * wording of a reason, not the grouping.
 */
#include "kalvo_tour/image_filter.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

namespace {

// The two name patterns are matched by hand: file names may hold any bytes, and a regular
// expression engine that recurses per character has no place on them.

bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  // Only `text` is lowered, so `lower` must already be lower case. The cast is needed because
  // std::tolower is undefined for negative values other than EOF.
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// DERIVED_FILE_PATTERN: one of the words, after the start or a separator, before a separator
// or the end.
bool names_a_preview(std::string_view stem) {
  static constexpr std::string_view kWords[] = {"preview", "thumbnail", "thumb", "vorschau"};
  auto separator = [](char c) { return c == '-' || c == '_' || c == '.' || c == ' '; };
  // In "IMG_thumb-2" position 4 follows '_' and "thumb" ends before '-', so it matches; "thumbs"
  // does not, because 's' is no separator. For the same reason "thumb" fails on "thumbnail", which
  // needs its own entry.
  for (std::size_t at = 0; at < stem.size(); ++at) {
    if (at > 0 && !separator(stem[at - 1])) continue;
    for (const std::string_view word : kWords) {
      const std::size_t end = at + word.size();
      if (end <= stem.size() && (end == stem.size() || separator(stem[end])) &&
          equals_ascii_ignoring_case(stem.substr(at, word.size()), word)) {
        return true;
      }
    }
  }
  return false;
}

// CAMERA_FILE_PATTERN: R, seven or more digits, one of the photo extensions.
bool is_camera_name(std::string_view name) {
  if (name.empty() || (name[0] != 'R' && name[0] != 'r')) return false;
  std::size_t at = 1;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  // The digits start at index 1, so at - 1 is their count: "R0010015.JPG" stops at 8, giving 7.
  // The extension is all that follows this dot, so "R0010015.jpg.png" is refused.
  if (at - 1 < 7 || at >= name.size() || name[at] != '.') return false;
  const std::string_view extension = name.substr(at + 1);
  return equals_ascii_ignoring_case(extension, "jpg") ||
         equals_ascii_ignoring_case(extension, "jpeg") ||
         equals_ascii_ignoring_case(extension, "png") ||
         equals_ascii_ignoring_case(extension, "webp");
}

// Path relative to the root after resolving links; the path as found when that fails or
// when the file lies outside the root.
fs::path relative_for_derived_test(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // Both sides are resolved, so a link in either cannot make an inside file look outside.
  // canonical needs an existing path and reports an error otherwise.
  const fs::path real_file = fs::canonical(path, ec);
  if (ec) return path;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return path;
  const fs::path relative = real_file.lexically_relative(real_root);
  if (relative.empty() || *relative.begin() == "..") return path;
  return relative;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits of a hash text (white space around and a "0x" prefix allowed), or nothing.
std::optional<std::vector<int>> hex_digits(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::vector<int> digits;
  digits.reserve(text.size());
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    digits.push_back(d);
  }
  return digits;
}

// Union-find over list positions; find halves the path as it walks.
struct UnionFind {
  std::vector<std::size_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  // The root of `b` goes under the root of `a`, so a root is just a group label and need not be
  // the smallest position in its group.
  void join(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a), rb = find(b);
    if (ra != rb) parent[rb] = ra;
  }
};

std::string display_name(const ImageRecord& r) {
  return r.relative_path.empty() ? r.filename() : r.relative_path;
}

}  // namespace

// A folder reason comes before a name reason. Folders are read from the resolved path but the stem
// from the path as given, so a link inside the root is judged by its target's folders and its own
// name.
std::optional<std::string> derived_image_reason(const fs::path& path, const fs::path& root) {
  const fs::path relative = relative_for_derived_test(path, root);
  std::optional<std::string> folder;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    if (std::next(it) == relative.end()) break;  // the file name itself
    const std::string name = casefold(it->string());
    if (std::find(DERIVED_DIRECTORY_NAMES.begin(), DERIVED_DIRECTORY_NAMES.end(), name) !=
            DERIVED_DIRECTORY_NAMES.end() &&
        (!folder || name < *folder)) {
      folder = name;
    }
  }
  if (folder) return fmt::format("abgeleitete Vorschau in Ordner '{}'", *folder);
  const std::string stem = path.stem().string();
  if (names_a_preview(stem)) return "Dateiname kennzeichnet eine Vorschau";
  return std::nullopt;
}

// The value 64 stands for "no usable comparison" and lies far above the limit of 3 in
// duplicate_reason, so a missing hash never passes as a visual match.
int hamming_distance(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 64;
  const auto da = hex_digits(a), db = hex_digits(b);
  if (!da || !db) return 64;
  // Align at the least significant digit; missing digits are zero.
  int bits = 0;
  const std::size_t n = std::max(da->size(), db->size());
  for (std::size_t i = 0; i < n; ++i) {
    const int x = i < da->size() ? (*da)[da->size() - 1 - i] : 0;
    const int y = i < db->size() ? (*db)[db->size() - 1 - i] : 0;
    // Each digit pair adds 0 to 4 bits: "1f" against "f" gives f^f = 0, then 1^0 = 1, so 1 in all.
    bits += std::popcount(static_cast<unsigned>(x ^ y));
  }
  return bits;
}

namespace detail {

// Fractions are cut, not rounded: 12:00:05.900 becomes 12:00:05 and so differs from 12:00:06.000,
// only 0.1 s later.
LocalTime capture_second(LocalTime time) { return std::chrono::floor<std::chrono::seconds>(time); }

// Tuples compare from left to right, so an entry counts only when all before it are equal. Depth
// is negated to let shallow paths win: "a/b/c.jpg" has two slashes, hence 3 components and -3.
// Edge score 40 with brightness 120 gives a quality of 52.
Preference preference(const ImageRecord& record) {
  const int camera = is_camera_name(record.filename()) ? 1 : 0;
  const int exif = record.capture_time_source == "exif" ? 1 : 0;
  int components = 1;
  if (!record.relative_path.empty()) {
    components = static_cast<int>(std::count(record.relative_path.begin(),
                                             record.relative_path.end(), '/')) + 1;
  }
  return {camera, exif, -components, record.edge_score + record.brightness / 10.0,
          casefold(record.relative_path)};
}

std::string duplicate_reason(const ImageRecord& kept, const ImageRecord& merged) {
  const std::string name = display_name(kept);
  if (!kept.file_signature.empty() && kept.file_signature == merged.file_signature) {
    return fmt::format("exakte Dateikopie von {}", name);
  }
  if (capture_second(kept.captured_at) == capture_second(merged.captured_at)) {
    if (hamming_distance(kept.perceptual_hash, merged.perceptual_hash) <= 3) {
      return fmt::format("gleicher Aufnahmezeitpunkt und visuell gleiche Aufnahme wie {}", name);
    }
    return fmt::format("mehrere Dateien am selben Aufnahmezeitpunkt; verwendet wird {}", name);
  }
  // Reached when other members link the two: if A and B share a signature and B and C share a
  // second, A and C may share neither.
  return fmt::format("Dateikopie von {}", name);
}

}  // namespace detail

DeduplicationResult deduplicate_records(const std::vector<ImageRecord>& records) {
  if (records.size() < 2) return {records, {}};
  const std::size_t n = records.size();
  UnionFind groups(n);
  std::unordered_map<std::string, std::size_t> first_by_signature;
  std::unordered_map<std::int64_t, std::size_t> first_by_second;
  for (std::size_t i = 0; i < n; ++i) {
    const ImageRecord& r = records[i];
    // Empty signatures are skipped, or all records without one would fall into one group.
    if (!r.file_signature.empty()) {
      // try_emplace stores `i` for a new key and otherwise leaves the first holder in place, so
      // the join is either with itself, which changes nothing, or with that holder.
      groups.join(i, first_by_signature.try_emplace(r.file_signature, i).first->second);
    }
    const std::int64_t second =
        detail::capture_second(r.captured_at).time_since_epoch().count();
    groups.join(i, first_by_second.try_emplace(second, i).first->second);
  }

  // Groups in order of their first member, members in list order.
  std::vector<std::vector<std::size_t>> members;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [it, fresh] = group_of_root.try_emplace(groups.find(i), members.size());
    if (fresh) members.emplace_back();
    members[it->second].push_back(i);
  }

  DeduplicationResult result;
  for (const auto& group : members) {
    std::size_t best = group.front();
    detail::Preference best_preference = detail::preference(records[best]);
    for (std::size_t k = 1; k < group.size(); ++k) {
      detail::Preference p = detail::preference(records[group[k]]);
      // Strictly greater keeps the earlier record when two preferences are equal.
      if (p > best_preference) best = group[k], best_preference = std::move(p);
    }
    result.kept.push_back(records[best]);
    for (std::size_t i : group) {
      if (i == best) continue;
      result.excluded.push_back(
          {records[i].source, detail::duplicate_reason(records[best], records[i])});
    }
  }

  auto record_key = [](const ImageRecord& r) {
    return std::make_tuple(r.captured_at, casefold(r.relative_path), casefold(r.filename()));
  };
  // The list follows the groups' first members, which need not be the kept ones, so it is sorted
  // again by time, path and name.
  std::stable_sort(result.kept.begin(), result.kept.end(),
                   [&](const ImageRecord& a, const ImageRecord& b) {
                     return record_key(a) < record_key(b);
                   });
  std::stable_sort(result.excluded.begin(), result.excluded.end(),
                   [](const ExcludedImage& a, const ExcludedImage& b) {
                     return casefold(a.source.native()) < casefold(b.source.native());
                   });
  return result;
}

}  // namespace kalvo_tour
