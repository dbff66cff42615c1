// Data types and values: the TYPE_INFO of a column or return value, and reading one value
// of that type off the wire into a Value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tds/byte_reader.h"
#include "engine/tds/client_error.h"
#include "engine/tds/collation.h"
#include "engine/tds/value.h"
#include "engine/tds/wire.h"

namespace engine::tds {

// The most a single token (a row, a metadata block, a message) may take in memory. A larger
// one is refused as a protocol error instead of letting a broken server exhaust memory.
inline constexpr std::size_t MAX_TOKEN_SIZE = 256u * 1024 * 1024;

// How a column's values are laid out on the wire.
struct TypeInfo {
  DataType type = DataType::NULLTYPE;
  std::uint32_t max_length = 0;  // fixed size, or the declared maximum of a variable type
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  bool plp = false;  // partially length-prefixed (the MAX types, xml, udt, json)
  std::optional<Collation> collation;
};

// "0xE7": how errors name a type or token byte.
std::string hex_byte(std::uint8_t byte);

TypeInfo read_type_info(ByteReader& reader);
// text, ntext and image columns carry a table name after their TYPE_INFO.
bool has_table_name(DataType type);

// One value. Bytes that are well-formed but do not convert give a readable stand-in and
// set `conversion_error` (the first one is kept).
Value read_value(ByteReader& reader, const TypeInfo& info, std::optional<ClientError>& conversion_error);

// The bytes of a value that is not sent in chunks (not PLP); nullopt for NULL.
std::optional<std::string_view> value_bytes(ByteReader& reader, const TypeInfo& info);

}  // namespace engine::tds
