/*
 * Maps a column's collation to a Windows code page and converts non-Unicode bytes in that code
 * page to UTF-8. code_page_of checks the UTF-8 flag first, then a nonzero sort id, then the LCID.
 * decode_code_page validates UTF-8 data and passes pure ASCII straight through. Other data goes
 * through an ICU converter to UTF-16 and is then re-encoded as UTF-8.
 */
#include "engine/tds/collation.h"

#include <unicode/ucnv.h>

#include <memory>

#include "common/text.h"

namespace engine::tds {

namespace {

// Sort ids map by range to code pages, and any id outside the listed ranges falls back to 1252.
std::uint16_t code_page_of_sort_id(std::uint8_t id) {
  if (id >= 30 && id <= 34) return 437;
  if ((id >= 40 && id <= 49) || (id >= 55 && id <= 61)) return 850;
  if (id >= 80 && id <= 98) return 1250;
  if (id >= 104 && id <= 108) return 1251;
  if (id >= 112 && id <= 124) return 1253;
  if (id >= 128 && id <= 130) return 1254;
  if (id >= 136 && id <= 138) return 1255;
  if (id >= 144 && id <= 146) return 1256;
  if (id >= 152 && id <= 160) return 1257;
  if (id == 192 || id == 193 || id == 200) return 932;
  if (id == 194 || id == 195) return 949;
  if (id == 196 || id == 197) return 950;
  if (id == 198 || id == 199) return 936;
  return 1252;
}

std::uint16_t code_page_of_lcid(std::uint32_t lcid) {
  // The low 10 bits of an LCID are its primary language. The full 16-bit value is tried first so
  // the listed exceptions win; e.g. 0x0C1A gives 1251, though its language 0x1A alone gives 1250.
  const std::uint32_t language = lcid & 0x3FF;
  switch (lcid & 0xFFFF) {
    case 0x0804:
    case 0x1004:
      return 936;
    case 0x0404:
    case 0x0C04:
    case 0x1404:
      return 950;
    case 0x0C1A:
    case 0x201A:
    case 0x082C:
    case 0x0843:
      return 1251;
    case 0x042C:
    case 0x0443:
      return 1254;
    default:
      break;
  }
  switch (language) {
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x18:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x24:
      return 1250;
    case 0x02:
    case 0x19:
    case 0x22:
    case 0x23:
    case 0x2F:
    case 0x3F:
    case 0x40:
    case 0x44:
    case 0x50:
    case 0x6D:
    case 0x85:
      return 1251;
    case 0x08:
      return 1253;
    case 0x1F:
      return 1254;
    case 0x0D:
      return 1255;
    case 0x01:
    case 0x20:
    case 0x29:
    case 0x63:
    case 0x80:
    case 0x8C:
      return 1256;
    case 0x25:
    case 0x26:
    case 0x27:
      return 1257;
    case 0x2A:
      return 1258;
    case 0x1E:
      return 874;
    case 0x11:
      return 932;
    case 0x12:
      return 949;
    case 0x04:
      return 936;
    default:
      // Any language not listed maps to 1252.
      return 1252;
  }
}

}  // namespace

std::uint16_t code_page_of(const Collation& collation) {
  // The UTF-8 flag is tested before the sort id, so a UTF-8 collation never goes through the
  // tables.
  if (collation.utf8()) return 65001;
  if (collation.sort_id() != 0) return code_page_of_sort_id(collation.sort_id());
  return code_page_of_lcid(collation.lcid());
}

ClientResult<std::string> decode_code_page(std::string_view bytes, std::uint16_t code_page) {
  if (code_page == 65001) {
    if (!common::is_valid_utf8(bytes)) return fail(ClientError::Kind::Utf8);
    return std::string(bytes);
  }
  // Data whose bytes are all below 0x80 is copied without opening a converter.
  bool ascii = true;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(bytes);

  // ICU names 437 and 850 with an ibm- prefix and the rest with windows-. The unique_ptr closes
  // the converter on every return.
  const std::string name = code_page == 437 || code_page == 850 ? "ibm-" + std::to_string(code_page)
                                                                : "windows-" + std::to_string(code_page);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(name.c_str(), &status), ucnv_close);
  if (U_FAILURE(status)) {
    return fail(ClientError::Kind::Encoding, "unsupported code page " + std::to_string(code_page));
  }
  // The stop callback makes an unmappable byte sequence fail the conversion instead of being
  // replaced by a substitute.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Room for two UTF-16 units per input byte, plus two.
  std::u16string utf16(bytes.size() * 2 + 2, u'\0');
  // Reset so that only the conversion's own result is tested below.
  status = U_ZERO_ERROR;
  const int32_t units = ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    return fail(ClientError::Kind::Encoding, "invalid data for code page " + std::to_string(code_page));
  }
  std::string out;
  // Three UTF-8 bytes per unit cover every case, because a surrogate pair of two units becomes
  // four bytes.
  out.reserve(static_cast<std::size_t>(units) * 3);
  for (int32_t i = 0; i < units; ++i) {
    char32_t cp = utf16[i];
    // A high surrogate followed by another unit is combined; e.g. 0xD83D then 0xDE00 gives
    // 0x1F600. Otherwise the unit is appended alone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    common::append_utf8(out, cp);
  }
  return out;
}

}  // namespace engine::tds
