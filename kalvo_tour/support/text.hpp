// Text helpers: Unicode case folding, the slug rule, trimming and character classes.
#pragma once

#include <string>
#include <string_view>

namespace kalvo_tour {

/// Full Unicode case folding of UTF-8 text ("Straße" -> "strasse"); invalid UTF-8 is kept as is.
std::string casefold(std::string_view text);

/// The shared slug rule: case folding, every run of characters other than a-z and 0-9 becomes one
/// hyphen, hyphens trimmed; `fallback` when nothing is left ("Küche 1" -> "k-che-1").
std::string slug(std::string_view text, std::string_view fallback);

/// `text` without leading and trailing Unicode white space.
std::string trim(std::string_view text);

/// True when the code point is a Unicode letter or digit (categories L* and Nd/Nl/No).
bool is_letter_or_digit(char32_t code_point);

/// Case-insensitive equality by case folding.
bool equals_folded(std::string_view a, std::string_view b);

/// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

/// Number of code points of UTF-8 text.
std::size_t code_point_count(std::string_view text);

/// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

/// True when `bytes` are valid UTF-8 (what sanitize_utf8 leaves unchanged).
bool is_valid_utf8(std::string_view bytes);

/// HTML escaping of &, <, >, " and ' (as &amp; &lt; &gt; &quot; &#x27;); invalid UTF-8 becomes
/// U+FFFD, so that a page stays valid whatever bytes a file name holds.
std::string html_escape(std::string_view text);

}  // namespace kalvo_tour
