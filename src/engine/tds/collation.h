// Converting single-byte and double-byte character data to UTF-8 by the column's collation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tds/client_error.h"

namespace engine::tds {

// The five collation bytes of a character column.
struct Collation {
  std::array<std::uint8_t, 5> bytes{};

  std::uint32_t lcid() const { return bytes[0] | (bytes[1] << 8) | ((bytes[2] & 0x0F) << 16); }
  bool utf8() const { return (bytes[3] & 0x04) != 0; }
  std::uint8_t sort_id() const { return bytes[4]; }
};

// The Windows code page of non-Unicode data under this collation; 65001 for UTF-8 collations.
std::uint16_t code_page_of(const Collation& collation);

// The bytes as UTF-8; the error is an encoding error, or a UTF-8 error under a UTF-8 collation.
ClientResult<std::string> decode_code_page(std::string_view bytes, std::uint16_t code_page);

}  // namespace engine::tds
