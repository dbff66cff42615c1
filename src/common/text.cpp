/*
 * Byte-level helpers for UTF-8 std::string: trimming white space, validating, repairing and
 * lower-casing, finding character boundaries, converting to and from UTF-16LE, ASCII case folding,
 * formatting megabytes, and splitting a message around a quoted or bracketed name. Decoding uses
 * ICU's U8_NEXT and U8_PREV, which report an invalid sequence as a negative code point; each
 * function decides whether such bytes stop, pass through or are replaced.
 */
#include "common/text.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

namespace common {
namespace {

// A fixed set with no character property lookup, so the result is the same wherever it runs.
bool is_white_space(UChar32 c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at i; returns -1 for an invalid sequence (advancing by one byte).
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Trims the front first; a sequence that does not decode stops trimming on that side, so invalid
  // bytes are kept.
  int32_t begin = 0;
  while (begin < static_cast<int32_t>(text.size())) {
    int32_t i = begin;
    UChar32 c = next_code_point(text, i);
    if (c < 0 || !is_white_space(c)) break;
    begin = i;
  }
  int32_t end = static_cast<int32_t>(text.size());
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // U8_PREV is bounded by begin, so the back scan never re-enters what the front scan removed;
    // an all-blank text ends with end equal to begin, giving an empty result.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, i, c);
    if (c < 0 || !is_white_space(c)) break;
    end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Writes 1 to 4 bytes chosen by the range of cp, e.g. 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(text.size())) {
    if (next_code_point(text, i) < 0) return false;
  }
  return true;
}

namespace {
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

std::size_t utf8_boundary_before(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  while (index > 0 && index < text.size() && is_continuation(text[index])) --index;
  return index;
}

std::size_t utf8_boundary_after(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  while (index < text.size() && is_continuation(text[index])) ++index;
  return index;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(bytes.size())) {
    int32_t start = i;
    // Each sequence the decoder refuses becomes one replacement character; valid sequences are
    // copied byte for byte.
    if (next_code_point(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string to_lower_full(std::string_view text) {
  // Lower-case each valid run with ICU and keep invalid bytes as they are.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  std::string out;
  out.reserve(text.size());
  auto lower_run = [&](std::string_view run) {
    if (run.empty()) return;
    // Three output bytes per input byte is a first guess; on overflow ICU returns the needed
    // length n, and the second call uses a buffer of exactly that size.
    std::string buffer(run.size() * 3 + 8, '\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), buffer.data(), static_cast<int32_t>(buffer.size()), run.data(),
                                     static_cast<int32_t>(run.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      buffer.assign(n, '\0');
      err = U_ZERO_ERROR;
      n = ucasemap_utf8ToLower(map.get(), buffer.data(), n, run.data(), static_cast<int32_t>(run.size()), &err);
    }
    if (U_FAILURE(err)) {
      out.append(run);
    } else {
      out.append(buffer.data(), n);
    }
  };
  int32_t run_start = 0;
  int32_t i = 0;
  while (i < static_cast<int32_t>(text.size())) {
    int32_t start = i;
    // An invalid sequence ends the current run: the run is lowered, the bad bytes are appended as
    // they were, and a new run starts after them.
    if (next_code_point(text, i) < 0) {
      lower_run(text.substr(run_start, start - run_start));
      out.append(text.substr(start, i - start));
      run_start = i;
    }
  }
  lower_run(text.substr(run_start));
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z fold; every other byte, non-ASCII ones included, must match exactly.
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string format_megabytes(double megabytes) {
  // to_chars rounds the exact binary value to nearest, ties to even, which is the rule we show,
  // and writes a point in every locale (the toolkit sets the C library to the user's locale).
  char buffer[400];
  // 400 bytes hold any finite double in fixed form with one decimal; the largest needs 309 integer
  // digits.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, megabytes, std::chars_format::fixed, 1);
  return std::string(buffer, written.ptr);
}

// A megabyte here is 1048576 bytes, so 1572864 bytes shows as 1.5.
std::string format_megabytes(std::uint64_t bytes) { return format_megabytes(static_cast<double>(bytes) / 1048576.0); }

namespace {

// Decodes UTF-16LE; `lossy` replaces what strict decoding refuses.
std::optional<std::string> decode_utf16(std::string_view bytes, bool lossy) {
  std::string out;
  out.reserve(bytes.size());
  // Bytes are read as little-endian pairs; an odd trailing byte is handled after the loop.
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high surrogate followed by a low one joins into one code point, e.g. 0xD83D then 0xDE00
    // gives 0x1F600; a lone surrogate fails strict decoding or becomes U+FFFD when lossy.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  if (bytes.size() % 2 != 0) {
    if (!lossy) return std::nullopt;
    append_utf8(out, 0xFFFD);
  }
  return out;
}

}  // namespace

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) { return decode_utf16(bytes, false); }

// Lossy decoding never returns nullopt, so the dereference always has a value.
std::string utf16le_to_utf8_lossy(std::string_view bytes) { return *decode_utf16(bytes, true); }

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put_unit = [&](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t length = 1;
    std::size_t need = 0;
    char32_t min = 0;
    // The lead byte sets how many continuation bytes follow and the smallest code point that
    // length may encode, so an overlong form fails the cp >= min test.
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    }
    if (need > 0) {
      bool valid = i + need < text.size();
      for (std::size_t k = 1; valid && k <= need; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80)
          valid = false;
        else
          cp = (cp << 6) | (cc & 0x3F);
      }
      if (valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        length = need + 1;
      } else {
        // An invalid or truncated sequence yields one U+FFFD and consumes only its lead byte, as
        // does a stray continuation or an unusable lead byte.
        cp = 0xFFFD;
      }
    } else if (c >= 0x80) {
      cp = 0xFFFD;
    }
    // Code points above 0xFFFF become a surrogate pair, each unit written low byte first.
    if (cp >= 0x10000) {
      put_unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put_unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      put_unit(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

// The first kept bytes stay in before; the name is sought only after them, first between the first
// and last single quote, then between the first [ and last ]. For "Copy 'a'b' done" with kept 0,
// before is "Copy '", the name a'b and after "' done". Without a pair the whole rest is the name.
NamedText name_in(std::string_view text, std::size_t kept) {
  kept = std::min(kept, text.size());
  const std::string_view rest = text.substr(kept);
  for (auto [open, close] : {std::pair{'\'', '\''}, std::pair{'[', ']'}}) {
    const std::size_t first = rest.find(open);
    const std::size_t last = rest.rfind(close);
    if (first != std::string_view::npos && last != std::string_view::npos && last > first)
      return {text.substr(0, kept + first + 1), rest.substr(first + 1, last - first - 1), rest.substr(last)};
  }
  return {text.substr(0, kept), rest, {}};
}

}  // namespace common
