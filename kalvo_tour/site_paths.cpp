/*
 * Turns a scene's JSON entry into a site-relative path, and resolves such paths to files below a
 * root folder. The path chosen for a scene is raw text from the JSON, unchecked at that point. The
 * checks come when a path is joined to the root: first on its text alone, then, for the existence
 * test, on the real location after links are resolved. The functions share no state.
 */
#include "kalvo_tour/site_paths.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

// Empty strings and containers, zero and null count as false. Text is not interpreted, so the
// string "false" counts as true.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

namespace {

// An absent member, a non-string member and an empty string all give the same empty result.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// A present "isPublic" overrides "access", even when it is null, which makes the scene private.
// Without the flag, only the exact text "private" does so.
bool scene_is_public(const Json& scene) {
  if (!scene.is_object()) return true;
  const auto flag = scene.find("isPublic");
  if (flag != scene.end()) return json_truthy(*flag);
  return text_member(scene, "access") != "private";
}

// A private scene without "encryptedAsset" yields an empty path and does not fall back to its
// plain asset.
std::string scene_site_path(const Json& scene) {
  if (!scene_is_public(scene)) return text_member(scene, "encryptedAsset");
  std::string asset = text_member(scene, "asset");
  if (!asset.empty()) return asset;
  const std::string file = text_member(scene, "file");
  return file.empty() ? std::string() : "panoramas/" + file;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string shown_asset_path(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0x100 lies above every byte value, so it can mark "nothing to escape".
    unsigned code = 0x100;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);
    }
    if (code == 0x100) {
      shown += text[i];
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04X", code);
    shown += escaped;
  }
  return shown;
}

fs::path safe_asset_path(const fs::path& root, const std::string& value) {
  // A NUL would cut the path where the system reads it (another file than the one checked);
  // other control characters name files no site should hold.
  if (has_control_character(value)) fail_invalid("Unsicherer Asset-Pfad: " + shown_asset_path(value));
  std::string text = value;
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> segments;
  std::size_t start = 0;
  // With <=, empty text still gets one pass, which finds no segment and is rejected below.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string segment = text.substr(start, slash - start);
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    start = slash + 1;
  }
  // Tested on the text because the split drops the empty segment before a leading slash, so "/a"
  // would otherwise pass as "a".
  bool unsafe = text.starts_with('/') || segments.empty();
  for (const std::string& segment : segments)
    if (segment == ".." || segment.find(':') != std::string::npos) unsafe = true;
  if (unsafe) fail_invalid("Unsicherer Asset-Pfad: " + value);
  fs::path joined = root;
  for (const std::string& segment : segments) joined /= fs::path(segment);
  return joined;
}

bool site_file_exists(const fs::path& root, const std::string& relative) {
  const fs::path candidate = safe_asset_path(root, relative);
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return false;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return false;
  // The root is resolved too; if it were reached through a link, the resolved file would not
  // compare as inside it.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  return is_same_or_inside(real, real_root) && real != real_root;
}

}  // namespace kalvo_tour
