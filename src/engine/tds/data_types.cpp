/*
 * Parses a column's TYPE_INFO into a TypeInfo, then reads one value of that type off a ByteReader
 * and turns it into a Value. read_type_info runs once per column. read_value then picks the wire
 * layout: PLP chunks through read_plp, or a fixed size or a one-, two- or four-byte length prefix
 * through value_bytes. typed_value converts exactly those bytes by type, and sql_variant is
 * unwrapped into its inner type first. Malformed input is reported through reader.fail and checks
 * of ok(). Bytes that are well-formed but do not convert set the shared conversion_error slot and
 * still yield a value.
 */
#include "engine/tds/data_types.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "engine/tds/value_format.h"

namespace engine::tds {

// Formats as 0x plus two upper-case hex digits; e.g. 231 gives "0xE7". The eight-byte buffer holds
// those four characters and the terminator.
std::string hex_byte(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

namespace {

// Overload for error texts that name a DataType by its byte.
std::string hex_byte(DataType type) { return engine::tds::hex_byte(static_cast<std::uint8_t>(type)); }

// The fixed-length types and their sizes.
constexpr std::pair<DataType, std::uint32_t> FIXED_SIZES[] = {
    {DataType::NULLTYPE, 0},  {DataType::INT1TYPE, 1},     {DataType::BITTYPE, 1},  {DataType::INT2TYPE, 2},
    {DataType::INT4TYPE, 4},  {DataType::DATETIM4TYPE, 4}, {DataType::FLT4TYPE, 4}, {DataType::MONEY4TYPE, 4},
    {DataType::MONEYTYPE, 8}, {DataType::DATETIMETYPE, 8}, {DataType::FLT8TYPE, 8}, {DataType::INT8TYPE, 8},
};

// Linear search of FIXED_SIZES. On a match it writes the byte size to `size`; otherwise it leaves
// `size` untouched and returns false.
bool is_fixed_type(DataType type, std::uint32_t& size) {
  for (const auto& [fixed, bytes] : FIXED_SIZES) {
    if (fixed == type) {
      size = bytes;
      return true;
    }
  }
  return false;
}

// Bytes in a time part, by scale: scales 0-2 take 3, 3-4 take 4, 5-7 take 5. E.g. scale 7 gives 5
// bytes, so a datetime2 of scale 7 is 8 bytes and a datetimeoffset is 10.
std::size_t time_length(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Reads the five collation bytes. If the reader returns fewer, the copy is skipped and the
// collation stays zero-filled.
Collation read_collation(ByteReader& reader) {
  Collation collation;
  const std::string_view bytes = reader.bytes(collation.bytes.size());
  if (bytes.size() == collation.bytes.size()) std::memcpy(collation.bytes.data(), bytes.data(), bytes.size());
  return collation;
}

// Types whose bytes are UTF-16LE rather than code-page text.
bool is_unicode_text(DataType type) {
  return type == DataType::NVARCHARTYPE || type == DataType::NCHARTYPE || type == DataType::NTEXTTYPE ||
         type == DataType::XMLTYPE;
}

// Names that only describe a type: `short_names` B_VARCHARs, then one US_VARCHAR.
void skip_type_names(ByteReader& reader, int short_names) {
  // B_VARCHAR lengths count UTF-16 units, hence two bytes per unit. E.g. short_names 2 skips two
  // names with one-byte prefixes, then one name with a two-byte prefix.
  for (int i = 0; i < short_names; ++i) reader.skip(2 * std::size_t{reader.u8()});
  reader.skip(2 * std::size_t{reader.u16()});
}

}  // namespace

TypeInfo read_type_info(ByteReader& reader) {
  TypeInfo info;
  // Fixed-length types carry no bytes after the type byte, so they return at once with their size.
  info.type = static_cast<DataType>(reader.u8());
  std::uint32_t fixed = 0;
  if (is_fixed_type(info.type, fixed)) {
    info.max_length = fixed;
    return info;
  }
  switch (info.type) {
    case DataType::GUIDTYPE:
    case DataType::INTNTYPE:
    case DataType::BITNTYPE:
    case DataType::FLTNTYPE:
    case DataType::MONEYNTYPE:
    case DataType::DATETIMNTYPE:
    case DataType::CHARTYPE:
    case DataType::VARCHARTYPE:
    case DataType::BINARYTYPE:
    case DataType::VARBINARYTYPE:
      // A one-byte maximum length follows.
      info.max_length = reader.u8();
      break;
    case DataType::DECIMALTYPE:
    case DataType::NUMERICTYPE:
    case DataType::DECIMALNTYPE:
    case DataType::NUMERICNTYPE:
      // Length, precision and scale follow. A range failure marks the reader, but the parsed
      // fields are still returned.
      info.max_length = reader.u8();
      info.precision = reader.u8();
      info.scale = reader.u8();
      if (info.precision > 38 || info.scale > 38) reader.fail("decimal precision or scale out of range");
      break;
    // date has no further bytes, and its value is always 3 bytes.
    case DataType::DATENTYPE:
      info.max_length = 3;
      break;
    case DataType::TIMENTYPE:
    case DataType::DATETIME2NTYPE:
    case DataType::DATETIMEOFFSETNTYPE:
      // Only a scale byte follows. max_length stays 0, and the value's length comes from
      // time_length.
      info.scale = reader.u8();
      if (info.scale > 7) reader.fail("time scale " + std::to_string(info.scale) + " out of range");
      break;
    case DataType::BIGVARBINARYTYPE:
    case DataType::BIGBINARYTYPE:
      // A two-byte maximum follows. For the var type, USHORT_NULL_LENGTH as the maximum marks the
      // MAX form, which is read in PLP chunks; for the fixed binary type it stays an ordinary
      // maximum.
      info.max_length = reader.u16();
      info.plp = info.type == DataType::BIGVARBINARYTYPE && info.max_length == USHORT_NULL_LENGTH;
      break;
    case DataType::BIGVARCHRTYPE:
    case DataType::BIGCHARTYPE:
    case DataType::NVARCHARTYPE:
    case DataType::NCHARTYPE:
      // The maximum length comes first, then the five collation bytes. Again, only the var types
      // can become PLP.
      info.max_length = reader.u16();
      info.collation = read_collation(reader);
      info.plp = (info.type == DataType::BIGVARCHRTYPE || info.type == DataType::NVARCHARTYPE) &&
                 info.max_length == USHORT_NULL_LENGTH;
      break;
    // A four-byte maximum length follows, with no collation.
    case DataType::IMAGETYPE:
    case DataType::SSVARIANTTYPE:
      info.max_length = reader.u32();
      break;
    case DataType::TEXTTYPE:
    case DataType::NTEXTTYPE:
      info.max_length = reader.u32();
      info.collation = read_collation(reader);
      break;
    case DataType::XMLTYPE:
      // A nonzero flag byte means schema-collection names follow. They are skipped because reading
      // values does not use them.
      if (reader.u8() != 0) skip_type_names(reader, 2);  // database, schema; schema collection
      info.plp = true;
      break;
    case DataType::UDTTYPE:
      // The UDT names are skipped, and values are always PLP.
      info.max_length = reader.u16();
      skip_type_names(reader, 3);  // database, schema, type; assembly-qualified name
      info.plp = true;
      break;
    case DataType::JSONTYPE:
      info.plp = true;
      break;
    case DataType::VECTORTYPE:
      // The byte after the length is kept in `scale`.
      info.max_length = reader.u16();
      info.scale = reader.u8();
      break;
    default:
      // An unknown type fails the reader and returns a TypeInfo with only the type set.
      reader.fail("unknown data type " + hex_byte(info.type));
  }
  return info;
}

bool has_table_name(DataType type) {
  return type == DataType::IMAGETYPE || type == DataType::TEXTTYPE || type == DataType::NTEXTTYPE;
}

namespace {

// A PLP value: nullopt for NULL.
std::optional<std::string> read_plp(ByteReader& reader) {
  // The total length comes first; PLP_NULL means NULL and no chunks follow.
  const std::uint64_t total = reader.u64();
  if (total == PLP_NULL) return std::nullopt;
  std::string out;
  // Each chunk carries a four-byte length. PLP_TERMINATOR ends the value, and a failed reader also
  // ends the loop.
  while (reader.ok()) {
    const std::uint32_t chunk = reader.u32();
    if (chunk == PLP_TERMINATOR) break;
    // The cap is checked before appending, so a value that would grow past MAX_TOKEN_SIZE is
    // refused.
    if (out.size() + chunk > MAX_TOKEN_SIZE) reader.fail("a value larger than the client accepts");
    out.append(reader.bytes(chunk));
  }
  // An announced total must equal the bytes received, unless it is PLP_UNKNOWN_LENGTH.
  if (total != PLP_UNKNOWN_LENGTH && total != out.size()) {
    reader.fail("PLP value of " + std::to_string(out.size()) + " bytes announced as " + std::to_string(total));
  }
  return out;
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  // Walks from the last byte down so that the first byte ends up lowest; e.g. {0x34, 0x12} gives
  // 0x1234.
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

std::int64_t signed_little_endian(std::string_view bytes) {
  std::uint64_t v = little_endian(bytes);
  const unsigned bits = static_cast<unsigned>(bytes.size() * 8);
  // Sign-extends from the top bit of the given width. E.g. {0xFE, 0xFF} gives 0xFFFE with bit 15
  // set, which yields -2. Eight-byte input needs no extension.
  if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~0ull << bits;
  return static_cast<std::int64_t>(v);
}

Value text_value(std::string_view bytes, const TypeInfo& info, std::optional<ClientError>& conversion_error) {
  // Unicode text that is not valid UTF-16 still yields a lossy text value. Each branch here
  // records an error only if none is set yet, so the first one is kept.
  if (is_unicode_text(info.type)) {
    std::optional<std::string> text = common::utf16le_to_utf8(bytes);
    if (!text) {
      if (!conversion_error) conversion_error = ClientError{ClientError::Kind::Utf16, {}};
      return Value::text(common::utf16le_to_utf8_lossy(bytes));
    }
    return Value::text(std::move(*text));
  }
  if (info.type == DataType::JSONTYPE) {
    // JSON bytes pass through unchanged even when they are not valid UTF-8; only the error is
    // recorded.
    if (!common::is_valid_utf8(bytes)) {
      if (!conversion_error) conversion_error = ClientError{ClientError::Kind::Utf8, {}};
    }
    return Value::text(std::string(bytes));
  }
  // Code page 1252 is assumed when there is no collation. Code-page text that fails to decode
  // falls back to a binary value of the raw bytes.
  const std::uint16_t code_page = info.collation ? code_page_of(*info.collation) : 1252;
  ClientResult<std::string> text = decode_code_page(bytes, code_page);
  if (!text) {
    if (!conversion_error) conversion_error = text.error();
    return Value::binary(std::string(bytes));
  }
  return Value::text(std::move(text.value()));
}

// A value of a known type from exactly `data`; the length was checked against the type.
Value typed_value(ByteReader& reader, DataType type, std::string_view data, const TypeInfo& info,
                  std::optional<ClientError>& conversion_error) {
  const std::size_t n = data.size();
  // Fails the reader with a text naming the length and the type, and yields NULL for the column.
  auto bad_length = [&]() -> Value {
    reader.fail("value of " + std::to_string(n) + " bytes for data type " + hex_byte(type));
    return Value::null();
  };
  switch (type) {
    case DataType::INT1TYPE:
    case DataType::INT2TYPE:
    case DataType::INT4TYPE:
    case DataType::INT8TYPE:
    case DataType::INTNTYPE:
      // The integer width follows the byte count, so a 2-byte INTN reads as 16 bits. A single byte
      // is read unsigned; wider values are read signed.
      if (n != 1 && n != 2 && n != 4 && n != 8) return bad_length();
      if (n == 1) return Value::integer(static_cast<unsigned char>(data[0]), 1);
      return Value::integer(signed_little_endian(data), static_cast<int>(n));
    case DataType::BITTYPE:
    case DataType::BITNTYPE:
      if (n != 1) return bad_length();
      return Value::bit(data[0] != 0);
    case DataType::FLT4TYPE:
    case DataType::FLT8TYPE:
    case DataType::FLTNTYPE:
      // Floats are copied bit for bit from the little-endian pattern: 4 bytes give a real, 8 give
      // a floating value.
      if (n == 4) {
        const std::uint32_t bits = static_cast<std::uint32_t>(little_endian(data));
        float f;
        std::memcpy(&f, &bits, 4);
        return Value::real(f);
      }
      if (n == 8) {
        const std::uint64_t bits = little_endian(data);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value::floating(d);
      }
      return bad_length();
    case DataType::MONEYTYPE:
    case DataType::MONEY4TYPE:
    case DataType::MONEYNTYPE:
      if (n == 4) return Value::other(Value::Kind::Decimal, format_scaled(signed_little_endian(data), 4));
      // The 8-byte form sends its high 4 bytes first, each half little-endian; e.g. halves
      // 0x00000001 and 0x00000000 give 2^32. Both widths are formatted with a scale of 4.
      if (n == 8) {
        const std::uint64_t high = little_endian(data.substr(0, 4));
        const std::uint64_t low = little_endian(data.substr(4, 4));
        return Value::other(Value::Kind::Decimal, format_scaled(static_cast<std::int64_t>((high << 32) | low), 4));
      }
      return bad_length();
    case DataType::DATETIM4TYPE:
    case DataType::DATETIMETYPE:
    case DataType::DATETIMNTYPE:
      // The 4-byte form is two 16-bit halves, and the 8-byte form is a signed then an unsigned
      // 32-bit part. Both are passed on in wire order.
      if (n == 4) {
        return Value::other(Value::Kind::DateTime,
                            format_small_datetime(static_cast<std::uint16_t>(little_endian(data.substr(0, 2))),
                                                  static_cast<std::uint16_t>(little_endian(data.substr(2, 2)))));
      }
      if (n == 8) {
        return Value::other(Value::Kind::DateTime,
                            format_datetime(static_cast<std::int32_t>(signed_little_endian(data.substr(0, 4))),
                                            static_cast<std::uint32_t>(little_endian(data.substr(4, 4)))));
      }
      return bad_length();
    case DataType::GUIDTYPE:
      if (n != 16) return bad_length();
      return Value::other(Value::Kind::Guid, format_guid(data));
    case DataType::DECIMALTYPE:
    case DataType::NUMERICTYPE:
    case DataType::DECIMALNTYPE:
    case DataType::NUMERICNTYPE: {
      // One sign byte comes first, then 4, 8, 12 or 16 magnitude bytes. The scale comes from
      // TYPE_INFO.
      if (n != 5 && n != 9 && n != 13 && n != 17) return bad_length();
      return Value::other(Value::Kind::Decimal, format_decimal(data[0] != 0, data.substr(1), info.scale));
    }
    case DataType::DATENTYPE:
      if (n != 3) return bad_length();
      return Value::other(Value::Kind::DateTime, format_date(static_cast<std::uint32_t>(little_endian(data))));
    case DataType::TIMENTYPE:
      // The length must match the scale; e.g. scale 3 needs exactly 4 bytes.
      if (n != time_length(info.scale)) return bad_length();
      return Value::other(Value::Kind::DateTime, format_time(little_endian(data), info.scale));
    case DataType::DATETIME2NTYPE: {
      const std::size_t t = time_length(info.scale);
      if (n != t + 3) return bad_length();
      // The time part comes first, then 3 date bytes, with no offset.
      return Value::other(Value::Kind::DateTime,
                          format_datetime2(static_cast<std::uint32_t>(little_endian(data.substr(t, 3))),
                                           little_endian(data.substr(0, t)), info.scale, std::nullopt));
    }
    case DataType::DATETIMEOFFSETNTYPE: {
      const std::size_t t = time_length(info.scale);
      if (n != t + 5) return bad_length();
      // After the time and date parts come 2 bytes of a signed offset; e.g. at scale 0 the offset
      // is bytes 6 and 7 of 8.
      const auto offset = static_cast<std::int16_t>(little_endian(data.substr(t + 3, 2)));
      return Value::other(Value::Kind::DateTime,
                          format_datetime2(static_cast<std::uint32_t>(little_endian(data.substr(t, 3))),
                                           little_endian(data.substr(0, t)), info.scale, offset));
    }
    case DataType::CHARTYPE:
    case DataType::VARCHARTYPE:
    case DataType::BIGVARCHRTYPE:
    case DataType::BIGCHARTYPE:
    case DataType::NVARCHARTYPE:
    case DataType::NCHARTYPE:
    case DataType::TEXTTYPE:
    case DataType::NTEXTTYPE:
    case DataType::XMLTYPE:
    case DataType::JSONTYPE:
      return text_value(data, info, conversion_error);
    default:  // binary, varbinary, image, udt, timestamp, vector
      // Every other type keeps its bytes as a binary value.
      return Value::binary(std::string(data));
  }
}

Value variant_value(ByteReader& outer, std::string_view data, std::optional<ClientError>& conversion_error) {
  // A variant holds its own inner type byte, then a count of property bytes, then those
  // properties, then the data.
  ByteReader reader(data);
  TypeInfo inner;
  inner.type = static_cast<DataType>(reader.u8());
  const std::uint8_t property_bytes = reader.u8();
  // A short header fails the outer reader, since the inner reader's state is otherwise dropped.
  if (!reader.ok() || property_bytes > reader.remaining()) {
    outer.fail("truncated sql_variant value");
    return Value::null();
  }
  // The properties are parsed from their own slice, so over-reading them cannot run into the data.
  ByteReader properties(reader.bytes(property_bytes));
  std::size_t expected_properties = 0;
  std::uint32_t fixed = 0;
  {
    switch (inner.type) {
      case DataType::GUIDTYPE:
      case DataType::BITTYPE:
      case DataType::INT1TYPE:
      case DataType::INT2TYPE:
      case DataType::INT4TYPE:
      case DataType::INT8TYPE:
      case DataType::DATETIMETYPE:
      case DataType::DATETIM4TYPE:
      case DataType::FLT4TYPE:
      case DataType::FLT8TYPE:
      case DataType::MONEYTYPE:
      case DataType::MONEY4TYPE:
      case DataType::DATENTYPE:
        break;
      case DataType::TIMENTYPE:
      case DataType::DATETIME2NTYPE:
      case DataType::DATETIMEOFFSETNTYPE:
        // One scale byte.
        expected_properties = 1;
        inner.scale = properties.u8();
        if (inner.scale > 7) properties.fail("time scale out of range in sql_variant");
        break;
      case DataType::BIGVARBINARYTYPE:
      case DataType::BIGBINARYTYPE:
        // Two bytes of maximum length.
        expected_properties = 2;
        inner.max_length = properties.u16();
        break;
      case DataType::DECIMALNTYPE:
      case DataType::NUMERICNTYPE:
        expected_properties = 2;
        inner.precision = properties.u8();
        inner.scale = properties.u8();
        if (inner.precision > 38 || inner.scale > 38) properties.fail("decimal precision or scale out of range");
        break;
      case DataType::BIGVARCHRTYPE:
      case DataType::BIGCHARTYPE:
      case DataType::NVARCHARTYPE:
      case DataType::NCHARTYPE:
        // Five collation bytes, then a two-byte maximum, making seven.
        expected_properties = 7;
        inner.collation = read_collation(properties);
        inner.max_length = properties.u16();
        break;
      default:
        properties.fail("data type " + hex_byte(inner.type) + " inside sql_variant");
    }
  }
  // Carries any failure from parsing the properties over to the outer reader.
  outer.take_state_of(properties, "truncated sql_variant properties");
  // The count must match exactly; e.g. an nvarchar with 5 property bytes is refused.
  if (property_bytes != expected_properties) outer.fail("sql_variant property length does not fit its type");
  const std::string_view value = reader.bytes(reader.remaining());
  // Fixed types must fill the rest exactly; e.g. an int variant is a type byte, a count of 0 and 4
  // data bytes.
  if (is_fixed_type(inner.type, fixed) && value.size() != fixed) outer.fail("sql_variant value of the wrong size");
  // Any failure so far yields NULL without conversion.
  if (!outer.ok()) return Value::null();
  return typed_value(outer, inner.type, value, inner, conversion_error);
}

}  // namespace

std::optional<std::string_view> value_bytes(ByteReader& reader, const TypeInfo& info) {
  std::uint32_t fixed = 0;
  // Fixed types read exactly their size with no prefix. NULLTYPE reads nothing and is NULL.
  if (is_fixed_type(info.type, fixed)) {
    if (info.type == DataType::NULLTYPE) return std::nullopt;
    return reader.bytes(fixed);
  }
  switch (info.type) {
    case DataType::BIGVARBINARYTYPE:
    case DataType::BIGVARCHRTYPE:
    case DataType::BIGBINARYTYPE:
    case DataType::BIGCHARTYPE:
    case DataType::NVARCHARTYPE:
    case DataType::NCHARTYPE:
    case DataType::VECTORTYPE: {
      // A two-byte length prefix follows, in which USHORT_NULL_LENGTH means NULL.
      const std::uint16_t length = reader.u16();
      if (length == USHORT_NULL_LENGTH) return std::nullopt;
      return reader.bytes(length);
    }
    case DataType::IMAGETYPE:
    case DataType::TEXTTYPE:
    case DataType::NTEXTTYPE: {
      // A zero text-pointer length means NULL, and nothing else is sent. Otherwise the pointer and
      // an 8-byte timestamp come before the four-byte length.
      const std::uint8_t pointer_length = reader.u8();
      if (pointer_length == 0) return std::nullopt;
      reader.skip(pointer_length);
      reader.skip(8);  // timestamp
      const std::uint32_t length = reader.u32();
      if (length == LONG_NULL_LENGTH) return std::nullopt;
      if (length > MAX_TOKEN_SIZE) reader.fail("a value larger than the client accepts");
      return reader.bytes(length);
    }
    case DataType::SSVARIANTTYPE: {
      const std::uint32_t length = reader.u32();
      // For sql_variant, a zero length also counts as NULL.
      if (length == 0 || length == LONG_NULL_LENGTH) return std::nullopt;
      if (length > MAX_TOKEN_SIZE) reader.fail("a value larger than the client accepts");
      return reader.bytes(length);
    }
    default: {
      // Every remaining type has a one-byte length prefix, in which 0 means NULL.
      const std::uint8_t length = reader.u8();
      if (length == 0) return std::nullopt;
      return reader.bytes(length);
    }
  }
}

Value read_value(ByteReader& reader, const TypeInfo& info, std::optional<ClientError>& conversion_error) {
  // A PLP value is collected in full into a local buffer before it is converted.
  if (info.plp) {
    std::optional<std::string> data = read_plp(reader);
    if (!data || !reader.ok()) return Value::null();
    return typed_value(reader, info.type, *data, info, conversion_error);
  }
  std::optional<std::string_view> data = value_bytes(reader, info);
  // NULL and a failed read both give a NULL value; the reader's state tells them apart.
  if (!data || !reader.ok()) return Value::null();
  // sql_variant is unwrapped into its inner type before conversion.
  if (info.type == DataType::SSVARIANTTYPE) return variant_value(reader, *data, conversion_error);
  return typed_value(reader, info.type, *data, info, conversion_error);
}

}  // namespace engine::tds
