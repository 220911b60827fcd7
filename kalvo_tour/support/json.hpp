// JSON documents: an ordered tree (keys keep insertion order), the one strict reader of JSON
// from outside and the one writer every file uses.
#pragma once

#include <cstddef>
#include <cstdint>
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
/// UTF-8, no NUL byte anywhere (the parser would take it for the end of the text and ignore
/// what follows). Throws JsonParseError.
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

/// Largest JSON file that is read. Documents of this program stay far below it (the tour data of
/// 10 000 photos is about 10 MB); a larger file was not written by it, and its tree would take
/// about seven times its size in memory.
inline constexpr std::uintmax_t JSON_FILE_MAX_BYTES = std::uintmax_t{64} * 1024 * 1024;

/// A file that is larger than its reader allows.
class FileTooLargeError : public Error {
 public:
  using Error::Error;
};

/// Reads a whole file of at most `max_bytes`, in blocks, without ever holding more. Throws
/// FileTooLargeError (invalid_value) "Datei ist größer als {n} MiB: {path}" for a larger one
/// (also when it grows while being read) and Error(os_error) when it cannot be read.
std::string read_bounded_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

/// Reads and parses a JSON file of at most `max_bytes` with parse_json. Throws JsonParseError
/// on bad JSON, FileTooLargeError for a larger file and Error(os_error) when it cannot be read.
Json read_json_file(const std::filesystem::path& path,
                    std::uintmax_t max_bytes = JSON_FILE_MAX_BYTES);

}  // namespace kalvo_tour
