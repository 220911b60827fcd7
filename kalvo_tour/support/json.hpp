// JSON documents: an ordered tree (keys keep insertion order) and the one writer every file uses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kalvo_tour {

/// A JSON document whose objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

enum class JsonStyle {
  Indented,  ///< Two spaces per level, one member per line, "{}" and "[]" for empties.
  Compact,   ///< One line, ", " between members and ": " after keys.
};

/// The document as text: UTF-8 unescaped, doubles in their shortest round-trip form with a ".0"
/// or an exponent (1e-05, 1e+16), NaN/Infinity as bare tokens. No final line feed.
std::string json_text(const Json& doc, JsonStyle style = JsonStyle::Indented);

/// One double in the writer's number form (300.0, 0.753, 1e-05, NaN).
std::string json_number_text(double value);

/// Writes `doc` indented with a final line feed, replacing `path` atomically.
/// Throws Error(os_error) when the file cannot be written.
void write_json_file(const std::filesystem::path& path, const Json& doc);

/// Where a parse error lies: "Zeile 3, Spalte 7" for the parser's byte position (counted from 1)
/// in `text`.
std::string json_error_position(std::string_view text, std::size_t byte);

/// Reads and parses a JSON file. Throws nlohmann::json::exception on bad JSON and
/// Error(os_error) when the file cannot be read.
Json read_json_file(const std::filesystem::path& path);

}  // namespace kalvo_tour
