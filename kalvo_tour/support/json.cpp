/*
 * Reads and writes JSON text for the program, with stricter input checks and a fixed output
 * layout. Reading goes from the size-limited file load through checks for a byte order mark, NUL
 * bytes and nesting depth into the library's SAX parser, whose events build the tree; a failure in
 * the text ends in an exception with a line and column. Writing walks the tree recursively and
 * appends to one string, with separate routines for strings and floating-point numbers. Both
 * directions enforce JSON_MAX_DEPTH, so a tree the writer accepts is not refused as too deep when
 * read back.
 */
#include "kalvo_tour/support/json.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace {

// ---- reading ----------------------------------------------------------------------------------

[[noreturn]] void fail_parse(std::string_view text, const std::string& what, std::size_t byte) {
  // `byte` counts from 1, as json_error_position expects; the exception carries it along with the
  // readable position.
  throw JsonParseError(what + " in " + json_error_position(text, byte), byte);
}

// Position (from 1) of the first bracket that opens level JSON_MAX_DEPTH + 1, or 0. Brackets
// inside strings do not count; this follows the lexer's rule for strings exactly, so a valid
// document is refused only when it really is that deep.
std::size_t too_deep_at(std::string_view text) {
  // Stray closing brackets can make this negative, which does no harm: the parser stops at the
  // first of them with a syntax error.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > JSON_MAX_DEPTH) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return 0;
}

// Builds the tree like the library's own parser and keeps where and why reading failed.
class TreeBuilder {
 public:
  // `root` is filled in place and must outlive the builder. After a failure it may hold half a
  // tree.
  explicit TreeBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return dom_.start_object(size); }
  bool key(std::string& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t size) { return dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    // `position` counts the bytes read up to the offending one; for a number out of range it
    // points at the number's last digit, and the message points at its first.
    failed_at = position;
    // Error 406 is the library's number overflow. In `[1e999]` the position is 6 and the token has
    // 5 characters, so failed_at becomes 6 + 1 - 5 = 2, the byte of the `1`.
    const std::string_view message = error.what();
    if (error.id == 406) {
      failed_at = position + 1 - std::min(token.size(), position);
      reason = "Zahl außerhalb des darstellbaren Bereichs";
    } else if (message.find("UTF-8") != std::string_view::npos) {
      reason = "ungültiges UTF-8 im JSON-Text";
    } else if (message.find("unexpected end of input") != std::string_view::npos) {
      reason = "unerwartetes Ende des JSON-Textes";
    } else {
      reason = "JSON-Syntaxfehler";
    }
    // Returning false makes sax_parse stop and return false itself; parse_json then throws with
    // the reason kept here.
    return false;
  }

  // Counts from 1; 0 means that no error was reported.
  std::size_t failed_at = 0;
  std::string reason;

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

// ---- writing ----------------------------------------------------------------------------------

void append_string(std::string& out, const std::string& raw) {
  // Names of files may hold any bytes; what is written stays valid UTF-8.
  const std::string sanitized = is_valid_utf8(raw) ? std::string() : sanitize_utf8(raw);
  // An empty `sanitized` means `raw` was already valid, so the usual case needs no copy.
  const std::string& text = sanitized.empty() ? raw : sanitized;
  out += '"';
  // The bytes must be unsigned: as signed char, those of multi-byte UTF-8 characters would be
  // negative and fall into the `c < 0x20` branch instead of being copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// `depth` is the number of containers around `value`, 0 for the root. Containers at depths 0 to
// JSON_MAX_DEPTH - 1 are written, the same number of levels too_deep_at lets in; scalars may sit
// one level deeper.
void append_value(std::string& out, const Json& value, JsonStyle style, int depth) {
  if (depth >= JSON_MAX_DEPTH && value.is_structured()) {
    fail_invalid("Die Daten sind zu tief verschachtelt, um sie als JSON zu schreiben (mehr als " +
                 std::to_string(JSON_MAX_DEPTH) + " Ebenen).");
  }
  const bool indented = style == JsonStyle::Indented;
  // Does nothing in the compact style, which therefore puts a space after its commas: `{"a": [1,
  // 2]}`. The indented style uses two spaces per level.
  auto newline = [&](int level) {
    if (!indented) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += indented ? "," : ", ";
        first = false;
        newline(depth + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, style, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += indented ? "," : ", ";
        first = false;
        newline(depth + 1);
        append_value(out, element, style, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // Kept apart from the signed case so that values above the int64 maximum are written
    // correctly.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += json_number_text(value.get<double>()); return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    default: out += "null"; return;
  }
}

}  // namespace

Json parse_json(std::string_view text) {
  // The library's lexer would silently skip a leading byte order mark, so it has to be refused
  // before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) {
    fail_parse(text, "Byte-Order-Markierung vor dem JSON-Text", 1);
  }
  // The parser ends its input at a NUL byte; JSON text never holds one (inside strings it must
  // be escaped), so whatever follows it would pass unread.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    fail_parse(text, "NUL-Zeichen im JSON-Text", nul + 1);
  }
  if (const std::size_t deep = too_deep_at(text)) {
    fail_parse(
        text, "JSON zu tief verschachtelt (mehr als " + std::to_string(JSON_MAX_DEPTH) + " Ebenen)",
        deep);
  }
  Json result;
  TreeBuilder builder(result);
  // sax_parse is strict by default: anything but whitespace after the first value is an error as
  // well.
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!parsed || builder.failed_at != 0) {
    fail_parse(text, builder.reason.empty() ? "JSON-Syntaxfehler" : builder.reason,
               std::max<std::size_t>(builder.failed_at, 1));
  }
  return result;
}

std::string json_number_text(double value) {
  // JSON has no NaN or infinities; a reader of strict JSON would reject the whole document.
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits, then laid out the way the documents have always been written:
  // plain decimals for exponents -4..15, else d.ddde±XX.
  char buf[64];
  // Scientific form always has one digit before the point, so removing the point leaves the bare
  // digits, and the exponent alone says where the point belongs: 1500 gives `1.5e+03`, digits
  // `15`, exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // All digits lie before the point: `15` with exponent 3 is padded to four digits, `1500.0`.
      // The `.0` makes the number read back as floating point, not as an integer.
      if (static_cast<int>(digits.size()) <= exponent + 1) {
        out += digits + std::string(static_cast<std::size_t>(exponent + 1) - digits.size(), '0') +
               ".0";
      } else {
        // The point falls inside the digits: 12.5 has digits `125` and exponent 1, giving `12` and
        // `5`.
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
               digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      // For 0.00025 the digits are `25` and the exponent -4, so three zeros follow the point.
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  // Outside the plain range 1e16 becomes `1e+16` and 0.00000015 becomes `1.5e-07`; the exponent
  // has at least two digits.
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_buf;
  return out;
}

std::string json_text(const Json& doc, JsonStyle style) {
  std::string out;
  append_value(out, doc, style, 0);
  return out;
}

void write_json_file(const std::filesystem::path& path, const Json& doc) {
  // The whole text is built before atomic_write is called, so a document refused for its depth
  // never reaches the file.
  atomic_write(path, json_text(doc, JsonStyle::Indented) + "\n");
}

std::string json_error_position(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "Zeile " + std::to_string(line) + ", Spalte " + std::to_string(column);
}

std::string read_bounded_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const auto too_large = [&]() {
    throw FileTooLargeError(ErrorKind::invalid_value,
                            "Datei ist größer als " +
                                std::to_string(max_bytes / (1024 * 1024)) +
                                " MiB: " + path_text(path));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_os("Datei konnte nicht gelesen werden: " + path_text(path));
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Refuses an oversized file before reading it. When the size cannot be determined, the check in
  // the loop decides alone.
  if (!ec && size > max_bytes) too_large();
  std::string data;
  if (!ec) data.reserve(static_cast<std::size_t>(size));
  constexpr std::size_t kBlock = 1 << 20;
  std::string block(kBlock, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(kBlock));
    const auto got = static_cast<std::size_t>(in.gcount());
    // Checked again because the file may grow while it is read or report no usable size. Exactly
    // `max_bytes` bytes are still accepted.
    if (data.size() + got > max_bytes) too_large();
    data.append(block.data(), got);
  }
  // The last, short read sets eof and fail in normal operation, so only `bad` signals a real read
  // error.
  if (in.bad()) fail_os("Datei konnte nicht gelesen werden: " + path_text(path));
  return data;
}

Json read_json_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  return parse_json(read_bounded_file(path, max_bytes));
}

}  // namespace kalvo_tour
