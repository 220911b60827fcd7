// JSON documents: an ordered tree (keys keep insertion order), the one strict reader of JSON
// from outside and the one writer every file uses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kalvo_tour/support/errors.hpp"

namespace kalvo_tour {

/// A JSON document whose objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

/// Deepest nesting of arrays and objects that is read or written. Documents of this program
/// stay far below it; deeper input is refused before any tree is built.
inline constexpr int JSON_MAX_DEPTH = 512;

/// JSON text that cannot be read: invalid syntax, a byte order mark, nesting deeper than
/// JSON_MAX_DEPTH or a number beyond the range of a double. `what()` is a German phrase with
/// the position ("JSON-Syntaxfehler in Zeile 2, Spalte 7") that callers embed in their message.
class JsonParseError : public Error {
 public:
  JsonParseError(const std::string& message, std::size_t byte)
      : Error(ErrorKind::invalid_value, message), byte_(byte) {}
  /// Bytes read up to and including the one where reading failed (counted from 1).
  std::size_t byte() const { return byte_; }

 private:
  std::size_t byte_;
};

/// Parses JSON text that comes from outside the program (files, request bodies). Strict: one
/// value, nothing but white space after it, no byte order mark, no comments, strings in valid
/// UTF-8. Throws JsonParseError.
Json parse_json(std::string_view text);

enum class JsonStyle {
  Indented,  ///< Two spaces per level, one member per line, "{}" and "[]" for empties.
  Compact,   ///< One line, ", " between members and ": " after keys.
};

/// The document as strict JSON text: UTF-8 unescaped, doubles in their shortest round-trip
/// form with a ".0" or an exponent (1e-05, 1e+16), NaN and infinities as null (JSON has no
/// such numbers), invalid UTF-8 in strings and keys as U+FFFD. No final line feed.
/// Throws Error(invalid_value) for a document nested deeper than JSON_MAX_DEPTH.
std::string json_text(const Json& doc, JsonStyle style = JsonStyle::Indented);

/// One double in the writer's number form (300.0, 0.753, 1e-05; null when not finite).
std::string json_number_text(double value);

/// Writes `doc` indented with a final line feed, replacing `path` atomically.
/// Throws Error(os_error) when the file cannot be written.
void write_json_file(const std::filesystem::path& path, const Json& doc);

/// Where a parse error lies: "Zeile 3, Spalte 7" for the parser's byte position (counted from 1)
/// in `text`.
std::string json_error_position(std::string_view text, std::size_t byte);

/// Reads and parses a JSON file with parse_json. Throws JsonParseError on bad JSON and
/// Error(os_error) when the file cannot be read.
Json read_json_file(const std::filesystem::path& path);

}  // namespace kalvo_tour
