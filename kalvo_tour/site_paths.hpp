// Where the files of a built site live: the safe relative asset path rule and the visibility and
// site path of a tour data scene. Site verification, the profile steps and the site build share
// these rules; nothing else decides them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

/// Truth of a document value as tour data defines it: false, null, 0, an empty text, list or
/// object are false; every other value (also "0" and "false" as texts) is true.
bool json_truthy(const Json& value);

/// A scene is public when its "isPublic" is truthy; without "isPublic" it is public unless its
/// "access" is "private". Scenes of automatic tours carry neither key and are all public.
bool scene_is_public(const Json& scene);

/// The site-relative path of a scene's panorama: a public scene's "asset", or
/// "panoramas/{file}" when "asset" is missing or empty; a private scene's "encryptedAsset".
/// Empty when the document names none (a public scene without asset and file, a private scene
/// without encrypted asset).
std::string scene_site_path(const Json& scene);

/// True when `text` holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view text);

/// `text` for a message: control characters written as \u0000 … (they would cut or garble
/// the line), everything else as it is.
std::string shown_asset_path(std::string_view text);

/// Joins a document's relative asset path onto `root`. Backslashes count as slashes; empty and
/// "." segments are dropped. Throws Error(invalid_value) "Unsicherer Asset-Pfad: {value}" when
/// the value holds a control character (shown as \u0000 …), begins with a slash, a segment
/// holds a colon, no segment remains or a segment is "..".
std::filesystem::path safe_asset_path(const std::filesystem::path& root, const std::string& value);

/// True when `relative` (checked by safe_asset_path) names a regular file whose resolved path
/// lies inside the resolved `root`: a link leading out of the site counts as missing.
bool site_file_exists(const std::filesystem::path& root, const std::string& relative);

}  // namespace kalvo_tour
