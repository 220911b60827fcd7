#include "kalvo_tour/image_filter.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <numeric>
#include <regex>
#include <unordered_map>

#include <fmt/format.h>

#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

namespace {

const std::regex& derived_file_regex() {
  static const std::regex re(DERIVED_FILE_PATTERN, std::regex::ECMAScript | std::regex::icase);
  return re;
}

const std::regex& camera_file_regex() {
  static const std::regex re(CAMERA_FILE_PATTERN, std::regex::ECMAScript | std::regex::icase);
  return re;
}

// Path relative to the root after resolving links; the path as found when that fails or
// when the file lies outside the root.
fs::path relative_for_derived_test(const fs::path& path, const fs::path& root) {
  std::error_code ec;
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
  void join(std::size_t a, std::size_t b) {
    const std::size_t ra = find(a), rb = find(b);
    if (ra != rb) parent[rb] = ra;
  }
};

std::string display_name(const ImageRecord& r) {
  return r.relative_path.empty() ? r.filename() : r.relative_path;
}

}  // namespace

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
  if (std::regex_search(stem, derived_file_regex())) return "Dateiname kennzeichnet eine Vorschau";
  return std::nullopt;
}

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
    bits += std::popcount(static_cast<unsigned>(x ^ y));
  }
  return bits;
}

namespace detail {

LocalTime capture_second(LocalTime time) { return std::chrono::floor<std::chrono::seconds>(time); }

Preference preference(const ImageRecord& record) {
  const int camera = std::regex_match(record.filename(), camera_file_regex()) ? 1 : 0;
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
    if (!r.file_signature.empty()) {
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
