// Text helpers shared by the engine and the application: Unicode trimming and
// lower-casing, ASCII comparisons, the one-decimal megabyte figure, and the name inside a text
// the program shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Removes leading and trailing code points with the Unicode White_Space property.
// Invalid UTF-8 bytes are never treated as white space.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// Full Unicode lower-case mapping (U+0130 becomes "i\u0307"). Invalid UTF-8
// sequences are kept byte for byte.
std::string to_lower_full(std::string_view text);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);
// The nearest character boundary at or before (or at or after) `index` of UTF-8 `text`, stepping
// over continuation bytes only: a cut there never splits a character. Clamped to text.size().
std::size_t utf8_boundary_before(std::string_view text, std::size_t index);
std::size_t utf8_boundary_after(std::string_view text, std::size_t index);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

// Bytes / 1048576 with exactly one decimal, an exact half going to the even digit.
std::string format_megabytes(std::uint64_t bytes);
std::string format_megabytes(double megabytes);

// UTF-16LE bytes to UTF-8. Strict: nullopt on an unpaired surrogate or an odd byte count.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);
// Lossy: every invalid unit becomes U+FFFD (for server messages and names).
std::string utf16le_to_utf8_lossy(std::string_view bytes);
// UTF-8 to UTF-16LE bytes; invalid UTF-8 sequences become U+FFFD.
std::string utf8_to_utf16le(std::string_view text);

// The pieces of a text that carries a name (a file or entry name, a server, a database): the text
// before the name, the name, and the text after it. Only the name is ever shortened on screen.
struct NamedText {
  std::string_view before, name, after;
};
// The name inside a text the program shows: what stands between its first and last quote, else
// between its first "[" and last "]", else the whole text; the first `kept` bytes (a log line's
// time stamp) are kept whole and not searched.
NamedText name_in(std::string_view text, std::size_t kept = 0);

}  // namespace common
