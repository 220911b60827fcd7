/*
 * Turns UTF-8 text into forms that can be compared, trimmed, counted or placed in a page, with
 * utf8proc supplying the Unicode data. Trimming, counting and sanitizing share one path:
 * utf8_to_u32 decodes the bytes, the work is done on code points, and u32_to_utf8 encodes the
 * result where text is wanted. Case folding works on the bytes directly and carries both the slug
 * rule and the folded comparison. No state is kept between calls.
 */
#include "kalvo_tour/support/text.hpp"

#include <cstdlib>

#include <utf8proc.h>

namespace kalvo_tour {

std::string casefold(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &out,
                                UTF8PROC_CASEFOLD);
  // A negative length is an error code, for instance for invalid UTF-8; utf8proc has then released
  // its own buffer, so there is nothing to free.
  if (len < 0) return std::string(text);
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  // utf8proc_map allocates its result with malloc, so it must be released with free once copied.
  std::free(out);
  return result;
}

std::string slug(std::string_view text, std::string_view fallback) {
  const std::string folded = casefold(text);
  std::string out;
  bool pending_hyphen = false;
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The hyphen waits for the next kept character, so runs collapse and neither end gets one:
      // "-A  b!" gives "a-b".
      if (pending_hyphen && !out.empty()) out += '-';
      pending_hyphen = false;
      out += c;
    } else {
      pending_hyphen = true;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, remaining, &cp);
    if (n <= 0) {
      out += U'\uFFFD';
      // Stepping a single byte after a failure keeps the loop moving and gives each undecodable
      // byte its own U+FFFD.
      n = 1;
    } else {
      out += static_cast<char32_t>(cp);
    }
    p += n;
    remaining -= n;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::string sanitize_utf8(std::string_view bytes) { return u32_to_utf8(utf8_to_u32(bytes)); }

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(bytes.size());
  while (remaining > 0) {
    if (*p < 0x80) {  // the common case, without a library call
      ++p;
      --remaining;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, remaining, &cp);
    if (n <= 0) return false;
    p += n;
    remaining -= n;
  }
  return true;
}

std::size_t code_point_count(std::string_view text) { return utf8_to_u32(text).size(); }

namespace {
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string trim(std::string_view text) {
  const std::u32string cps = utf8_to_u32(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  // Text with nothing to trim goes back byte for byte; trimmed text is re-encoded, which replaces
  // invalid bytes.
  if (begin == 0 && end == cps.size()) return std::string(text);
  return u32_to_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

bool is_letter_or_digit(char32_t code_point) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool equals_folded(std::string_view a, std::string_view b) { return casefold(a) == casefold(b); }

std::string html_escape(std::string_view raw) {
  // Sanitized invalid input holds at least one U+FFFD, so an empty string here means that `raw` is
  // used directly.
  const std::string sanitized = is_valid_utf8(raw) ? std::string() : sanitize_utf8(raw);
  const std::string_view text = sanitized.empty() ? raw : std::string_view(sanitized);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kalvo_tour
