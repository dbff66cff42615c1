#include "engine/tds/tokens.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "engine/tds/protocol.h"
#include "engine/tds/value_format.h"

namespace engine::tds {

namespace {

[[noreturn]] void malformed(const std::string& text) { throw MalformedData(text); }

std::string hex_byte(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

bool is_fixed_type(std::uint8_t type, std::uint32_t& size) {
  switch (type) {
    case 0x1F:
      size = 0;
      return true;
    case 0x30:
    case 0x32:
      size = 1;
      return true;
    case 0x34:
      size = 2;
      return true;
    case 0x38:
    case 0x3A:
    case 0x3B:
    case 0x7A:
      size = 4;
      return true;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x7F:
      size = 8;
      return true;
    default:
      return false;
  }
}

std::size_t time_length(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

Collation read_collation(ByteReader& reader) {
  Collation collation;
  const std::string_view bytes = reader.bytes(5);
  std::memcpy(collation.bytes.data(), bytes.data(), 5);
  return collation;
}

TypeInfo read_type_info(ByteReader& reader) {
  TypeInfo info;
  info.type = reader.u8();
  std::uint32_t fixed = 0;
  if (is_fixed_type(info.type, fixed)) {
    info.max_length = fixed;
    return info;
  }
  switch (info.type) {
    case 0x24:
    case 0x26:
    case 0x68:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x2F:
    case 0x27:
    case 0x2D:
    case 0x25:
      info.max_length = reader.u8();
      break;
    case 0x37:
    case 0x3F:
    case 0x6A:
    case 0x6C:
      info.max_length = reader.u8();
      info.precision = reader.u8();
      info.scale = reader.u8();
      if (info.precision > 38 || info.scale > 38) malformed("decimal precision or scale out of range");
      break;
    case 0x28:
      info.max_length = 3;
      break;
    case 0x29:
    case 0x2A:
    case 0x2B:
      info.scale = reader.u8();
      if (info.scale > 7) malformed("time scale " + std::to_string(info.scale) + " out of range");
      break;
    case 0xA5:
    case 0xAD:
      info.max_length = reader.u16();
      info.plp = info.type == 0xA5 && info.max_length == 0xFFFF;
      break;
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
      info.max_length = reader.u16();
      info.collation = read_collation(reader);
      info.plp = (info.type == 0xA7 || info.type == 0xE7) && info.max_length == 0xFFFF;
      break;
    case 0x22:
    case 0x62:
      info.max_length = reader.u32();
      break;
    case 0x23:
    case 0x63:
      info.max_length = reader.u32();
      info.collation = read_collation(reader);
      break;
    case 0xF1:
      if (reader.u8() != 0) {
        (void)reader.b_varchar();
        (void)reader.b_varchar();
        (void)reader.us_varchar();
      }
      info.plp = true;
      break;
    case 0xF0:
      info.max_length = reader.u16();
      (void)reader.b_varchar();
      (void)reader.b_varchar();
      (void)reader.b_varchar();
      (void)reader.us_varchar();
      info.plp = true;
      break;
    case 0xF4:
      info.plp = true;
      break;
    case 0xF5:
      info.max_length = reader.u16();
      info.scale = reader.u8();
      break;
    default:
      malformed("unknown data type " + hex_byte(info.type));
  }
  return info;
}

// A PLP value: nullopt for NULL.
std::optional<std::string> read_plp(ByteReader& reader) {
  const std::uint64_t total = reader.u64();
  if (total == 0xFFFFFFFFFFFFFFFFull) return std::nullopt;
  std::string out;
  for (;;) {
    const std::uint32_t chunk = reader.u32();
    if (chunk == 0) break;
    if (out.size() + chunk > MAX_TOKEN_SIZE) malformed("a value larger than the client accepts");
    out.append(reader.bytes(chunk));
  }
  if (total != 0xFFFFFFFFFFFFFFFEull && total != out.size()) {
    malformed("PLP value of " + std::to_string(out.size()) + " bytes announced as " + std::to_string(total));
  }
  return out;
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

std::int64_t signed_little_endian(std::string_view bytes) {
  std::uint64_t v = little_endian(bytes);
  const unsigned bits = static_cast<unsigned>(bytes.size() * 8);
  if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~0ull << bits;
  return static_cast<std::int64_t>(v);
}

Value text_value(std::string_view bytes, const TypeInfo& info, std::optional<std::string>& conversion_error) {
  if (info.type == 0xE7 || info.type == 0xEF || info.type == 0x63 || info.type == 0xF1) {
    std::optional<std::string> text = utf16le_to_utf8(bytes);
    if (!text) {
      if (!conversion_error) conversion_error = "UTF-16 error";
      return Value::text(utf16le_to_utf8_lossy(bytes));
    }
    return Value::text(std::move(*text));
  }
  if (info.type == 0xF4) {
    if (!common::is_valid_utf8(bytes)) {
      if (!conversion_error) conversion_error = "UTF-8 error";
    }
    return Value::text(std::string(bytes));
  }
  const std::uint16_t code_page = info.collation ? code_page_of(*info.collation) : 1252;
  common::Result<std::string> text = decode_code_page(bytes, code_page);
  if (!text) {
    if (!conversion_error) conversion_error = text.error();
    return Value::binary(std::string(bytes));
  }
  return Value::text(std::move(text.value()));
}

// A value of a known type from exactly `data`; the length was checked against the type.
Value typed_value(std::uint8_t type, std::string_view data, const TypeInfo& info,
                  std::optional<std::string>& conversion_error) {
  const std::size_t n = data.size();
  auto bad_length = [&]() -> Value {
    malformed("value of " + std::to_string(n) + " bytes for data type " + hex_byte(type));
  };
  switch (type) {
    case 0x30:
    case 0x34:
    case 0x38:
    case 0x7F:
    case 0x26:
      if (n != 1 && n != 2 && n != 4 && n != 8) return bad_length();
      if (n == 1) return Value::integer(static_cast<unsigned char>(data[0]), 1);
      return Value::integer(signed_little_endian(data), static_cast<int>(n));
    case 0x32:
    case 0x68:
      if (n != 1) return bad_length();
      return Value::bit(data[0] != 0);
    case 0x3B:
    case 0x3E:
    case 0x6D:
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
    case 0x3C:
    case 0x7A:
    case 0x6E:
      if (n == 4) return Value::other(Value::Kind::Decimal, format_scaled(signed_little_endian(data), 4));
      if (n == 8) {
        const std::uint64_t high = little_endian(data.substr(0, 4));
        const std::uint64_t low = little_endian(data.substr(4, 4));
        return Value::other(Value::Kind::Decimal, format_scaled(static_cast<std::int64_t>((high << 32) | low), 4));
      }
      return bad_length();
    case 0x3A:
    case 0x3D:
    case 0x6F:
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
    case 0x24:
      if (n != 16) return bad_length();
      return Value::other(Value::Kind::Guid, format_guid(data));
    case 0x37:
    case 0x3F:
    case 0x6A:
    case 0x6C: {
      if (n != 5 && n != 9 && n != 13 && n != 17) return bad_length();
      return Value::other(Value::Kind::Decimal, format_decimal(data[0] != 0, data.substr(1), info.scale));
    }
    case 0x28:
      if (n != 3) return bad_length();
      return Value::other(Value::Kind::DateTime, format_date(static_cast<std::uint32_t>(little_endian(data))));
    case 0x29:
      if (n != time_length(info.scale)) return bad_length();
      return Value::other(Value::Kind::DateTime, format_time(little_endian(data), info.scale));
    case 0x2A: {
      const std::size_t t = time_length(info.scale);
      if (n != t + 3) return bad_length();
      return Value::other(Value::Kind::DateTime,
                          format_datetime2(static_cast<std::uint32_t>(little_endian(data.substr(t, 3))),
                                           little_endian(data.substr(0, t)), info.scale, std::nullopt));
    }
    case 0x2B: {
      const std::size_t t = time_length(info.scale);
      if (n != t + 5) return bad_length();
      const auto offset = static_cast<std::int16_t>(little_endian(data.substr(t + 3, 2)));
      return Value::other(Value::Kind::DateTime,
                          format_datetime2(static_cast<std::uint32_t>(little_endian(data.substr(t, 3))),
                                           little_endian(data.substr(0, t)), info.scale, offset));
    }
    case 0x2F:
    case 0x27:
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
    case 0x23:
    case 0x63:
    case 0xF1:
    case 0xF4:
      return text_value(data, info, conversion_error);
    default:  // binary, varbinary, image, udt, timestamp, vector
      return Value::binary(std::string(data));
  }
}

Value variant_value(std::string_view data, std::optional<std::string>& conversion_error) {
  ByteReader reader(data);
  TypeInfo inner;
  std::uint8_t property_bytes = 0;
  try {
    inner.type = reader.u8();
    property_bytes = reader.u8();
  } catch (const NeedMoreData&) {
    malformed("truncated sql_variant value");
  }
  if (property_bytes > reader.remaining()) malformed("truncated sql_variant value");
  ByteReader properties(reader.bytes(property_bytes));
  std::size_t expected_properties = 0;
  std::uint32_t fixed = 0;
  try {
    switch (inner.type) {
      case 0x24:
      case 0x32:
      case 0x30:
      case 0x34:
      case 0x38:
      case 0x7F:
      case 0x3D:
      case 0x3A:
      case 0x3B:
      case 0x3E:
      case 0x3C:
      case 0x7A:
      case 0x28:
        break;
      case 0x29:
      case 0x2A:
      case 0x2B:
        expected_properties = 1;
        inner.scale = properties.u8();
        if (inner.scale > 7) malformed("time scale out of range in sql_variant");
        break;
      case 0xA5:
      case 0xAD:
        expected_properties = 2;
        inner.max_length = properties.u16();
        break;
      case 0x6A:
      case 0x6C:
        expected_properties = 2;
        inner.precision = properties.u8();
        inner.scale = properties.u8();
        if (inner.precision > 38 || inner.scale > 38) malformed("decimal precision or scale out of range");
        break;
      case 0xA7:
      case 0xAF:
      case 0xE7:
      case 0xEF:
        expected_properties = 7;
        inner.collation = read_collation(properties);
        inner.max_length = properties.u16();
        break;
      default:
        malformed("data type " + hex_byte(inner.type) + " inside sql_variant");
    }
  } catch (const NeedMoreData&) {
    malformed("truncated sql_variant properties");
  }
  if (property_bytes != expected_properties) malformed("sql_variant property length does not fit its type");
  const std::string_view value = reader.bytes(reader.remaining());
  if (is_fixed_type(inner.type, fixed) && value.size() != fixed) malformed("sql_variant value of the wrong size");
  return typed_value(inner.type, value, inner, conversion_error);
}

// The bytes of one value that is not sent in chunks, as the wire lays them out; nullopt for NULL.
std::optional<std::string_view> value_bytes(ByteReader& reader, const TypeInfo& info) {
  std::uint32_t fixed = 0;
  if (is_fixed_type(info.type, fixed)) {
    if (info.type == 0x1F) return std::nullopt;
    return reader.bytes(fixed);
  }
  switch (info.type) {
    case 0xA5:
    case 0xA7:
    case 0xAD:
    case 0xAF:
    case 0xE7:
    case 0xEF:
    case 0xF5: {
      const std::uint16_t length = reader.u16();
      if (length == 0xFFFF) return std::nullopt;
      return reader.bytes(length);
    }
    case 0x22:
    case 0x23:
    case 0x63: {
      const std::uint8_t pointer_length = reader.u8();
      if (pointer_length == 0) return std::nullopt;
      reader.skip(pointer_length);
      reader.skip(8);  // timestamp
      const std::uint32_t length = reader.u32();
      if (length == 0xFFFFFFFF) return std::nullopt;
      if (length > MAX_TOKEN_SIZE) malformed("a value larger than the client accepts");
      return reader.bytes(length);
    }
    case 0x62: {
      const std::uint32_t length = reader.u32();
      if (length == 0 || length == 0xFFFFFFFF) return std::nullopt;
      if (length > MAX_TOKEN_SIZE) malformed("a value larger than the client accepts");
      return reader.bytes(length);
    }
    default: {
      const std::uint8_t length = reader.u8();
      if (length == 0) return std::nullopt;
      return reader.bytes(length);
    }
  }
}

Value read_value(ByteReader& reader, const TypeInfo& info, std::optional<std::string>& conversion_error) {
  if (info.plp) {
    std::optional<std::string> data = read_plp(reader);
    if (!data) return Value::null();
    return typed_value(info.type, *data, info, conversion_error);
  }
  std::optional<std::string_view> data = value_bytes(reader, info);
  if (!data) return Value::null();
  if (info.type == 0x62) return variant_value(*data, conversion_error);
  return typed_value(info.type, *data, info, conversion_error);
}

// Steps over a value by its lengths alone, so that a row still arriving is measured cheaply
// and decoded only once it is whole.
void skip_value(ByteReader& reader, const TypeInfo& info) {
  if (!info.plp) {
    (void)value_bytes(reader, info);
    return;
  }
  if (reader.u64() == 0xFFFFFFFFFFFFFFFFull) return;
  std::uint64_t total = 0;
  for (;;) {
    const std::uint32_t chunk = reader.u32();
    if (chunk == 0) return;
    total += chunk;
    if (total > MAX_TOKEN_SIZE) malformed("a value larger than the client accepts");
    reader.skip(chunk);
  }
}

void skip_row(ByteReader& reader, const std::vector<ColumnInfo>& columns, bool null_bitmap) {
  std::string_view bitmap;
  if (null_bitmap) bitmap = reader.bytes((columns.size() + 7) / 8);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (null_bitmap && (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1) continue;
    skip_value(reader, columns[i].type);
  }
}

MessageToken read_message(ByteReader& outer, bool is_error) {
  const std::uint16_t length = outer.u16();
  ByteReader reader(outer.bytes(length));
  MessageToken token;
  token.is_error = is_error;
  try {
    token.number = reader.i32();
    token.state = reader.u8();
    token.severity = reader.u8();
    token.message = reader.us_varchar();
    token.server = reader.b_varchar();
    token.procedure = reader.b_varchar();
    token.line = reader.i32();
  } catch (const NeedMoreData&) {
    malformed(std::string(is_error ? "ERROR" : "INFO") + " token shorter than its fields");
  }
  return token;
}

EnvChangeToken read_env_change(ByteReader& outer) {
  const std::uint16_t length = outer.u16();
  ByteReader reader(outer.bytes(length));
  EnvChangeToken token;
  try {
    token.type = reader.u8();
    switch (token.type) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
      case 13:
      case 19:
        token.new_value = reader.b_varchar();
        if (!reader.at_end()) token.old_value = reader.b_varchar();
        break;
      case 20:
      case 21: {
        const std::uint16_t routing_length = reader.u16();
        ByteReader routing(reader.bytes(routing_length));
        if (routing.u8() != 0) malformed("routing to a protocol other than TCP");
        token.routing_port = routing.u16();
        token.routing_host = routing.us_varchar();
        break;
      }
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 17:
      case 18: {
        const std::uint8_t new_length = reader.u8();
        token.new_value = std::string(reader.bytes(new_length));
        if (!reader.at_end()) {
          const std::uint8_t old_length = reader.u8();
          token.old_value = std::string(reader.bytes(old_length));
        }
        break;
      }
      default:
        // A type the client does not act on (a newer server's, or one with a 4-byte value
        // length) is passed over by the token's own length.
        break;
    }
  } catch (const NeedMoreData&) {
    malformed("ENVCHANGE token shorter than its fields");
  }
  return token;
}

ColumnsToken read_columns(ByteReader& reader) {
  ColumnsToken token;
  const std::uint16_t count = reader.u16();
  if (count == 0xFFFF) return token;
  for (std::uint16_t i = 0; i < count; ++i) {
    ColumnInfo column;
    (void)reader.u32();  // user type
    column.flags = reader.u16();
    if ((column.flags & 0x0800) != 0) malformed("encrypted column without negotiated column encryption");
    column.type = read_type_info(reader);
    if (column.type.type == 0x22 || column.type.type == 0x23 || column.type.type == 0x63) {
      const std::uint8_t parts = reader.u8();
      for (std::uint8_t p = 0; p < parts; ++p) (void)reader.us_varchar();
    }
    column.name = reader.b_varchar();
    token.columns.push_back(std::move(column));
  }
  return token;
}

RowToken read_row(ByteReader& reader, const std::vector<ColumnInfo>& columns, bool null_bitmap) {
  if (columns.empty()) malformed("row without column metadata");
  RowToken row;
  std::string_view bitmap;
  if (null_bitmap) bitmap = reader.bytes((columns.size() + 7) / 8);
  row.values.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (null_bitmap && (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1) {
      row.values.push_back(Value::null());
      continue;
    }
    row.values.push_back(read_value(reader, columns[i].type, row.conversion_error));
  }
  return row;
}

void skip_feature_ack(ByteReader& reader) {
  for (;;) {
    const std::uint8_t feature = reader.u8();
    if (feature == 0xFF) return;
    const std::uint32_t length = reader.u32();
    if (length > MAX_TOKEN_SIZE) malformed("feature acknowledgement larger than the client accepts");
    reader.skip(length);
  }
}

}  // namespace

std::string token_error_text(const MessageToken& error) {
  return "Token error: '" + error.message + "' on server " + error.server + " executing " + error.procedure +
         " on line " + std::to_string(error.line) + " (code: " + std::to_string(error.number) +
         ", state: " + std::to_string(error.state) + ", class: " + std::to_string(error.severity) + ")";
}

TokenDecoder::Outcome TokenDecoder::decode(std::string_view data) {
  Outcome outcome;
  ByteReader reader(data);
  try {
    const std::uint8_t type = reader.u8();
    switch (type) {
      case TOKEN_COLMETADATA: {
        ColumnsToken columns = read_columns(reader);
        columns_ = columns.columns;
        outcome.token = std::move(columns);
        break;
      }
      case TOKEN_ROW:
      case TOKEN_NBCROW: {
        ByteReader measure(data, reader.position());
        skip_row(measure, columns_, type == TOKEN_NBCROW);
        outcome.token = read_row(reader, columns_, type == TOKEN_NBCROW);
        break;
      }
      case TOKEN_DONE:
      case TOKEN_DONEPROC:
      case TOKEN_DONEINPROC: {
        DoneToken done;
        done.token = type;
        done.status = reader.u16();
        done.current_command = reader.u16();
        done.row_count = reader.u64();
        outcome.token = done;
        break;
      }
      case TOKEN_ERROR:
      case TOKEN_INFO:
        outcome.token = read_message(reader, type == TOKEN_ERROR);
        break;
      case TOKEN_ENVCHANGE:
        outcome.token = read_env_change(reader);
        break;
      case TOKEN_LOGINACK: {
        const std::uint16_t length = reader.u16();
        ByteReader ack(reader.bytes(length));
        LoginAckToken token;
        try {
          token.interface = ack.u8();
          token.tds_version = ack.u32();
          token.program_name = ack.b_varchar();
          token.program_version = ack.u32();
        } catch (const NeedMoreData&) {
          malformed("LOGINACK token shorter than its fields");
        }
        outcome.token = std::move(token);
        break;
      }
      case TOKEN_SSPI: {
        const std::uint16_t length = reader.u16();
        outcome.token = SspiToken{std::string(reader.bytes(length))};
        break;
      }
      case TOKEN_RETURNSTATUS:
        outcome.token = ReturnStatusToken{reader.i32()};
        break;
      case TOKEN_RETURNVALUE: {
        ReturnValueToken token;
        token.ordinal = reader.u16();
        token.name = reader.b_varchar();
        (void)reader.u8();   // status
        (void)reader.u32();  // user type
        const std::uint16_t flags = reader.u16();
        if ((flags & 0x0800) != 0) malformed("encrypted return value without negotiated column encryption");
        const TypeInfo info = read_type_info(reader);
        std::optional<std::string> conversion_error;
        token.value = read_value(reader, info, conversion_error);
        outcome.token = std::move(token);
        break;
      }
      case TOKEN_ORDER:
      case TOKEN_TABNAME:
      case TOKEN_COLINFO:
        reader.skip(reader.u16());
        outcome.token = SkippedToken{type};
        break;
      case TOKEN_SESSIONSTATE:
      case TOKEN_FEDAUTHINFO: {
        const std::uint32_t length = reader.u32();
        if (length > MAX_TOKEN_SIZE) malformed("token larger than the client accepts");
        reader.skip(length);
        outcome.token = SkippedToken{type};
        break;
      }
      case TOKEN_FEATUREEXTACK:
        skip_feature_ack(reader);
        outcome.token = SkippedToken{type};
        break;
      default:
        malformed("unexpected token " + hex_byte(type));
    }
    outcome.kind = Outcome::Kind::Decoded;
    outcome.consumed = reader.position();
  } catch (const NeedMoreData& need) {
    outcome.kind = Outcome::Kind::NeedMore;
    outcome.total_needed = need.total_needed;
    if (need.total_needed > MAX_TOKEN_SIZE) {
      outcome.kind = Outcome::Kind::Malformed;
      outcome.error = "a token larger than the client accepts";
    }
  } catch (const MalformedData& error) {
    outcome.kind = Outcome::Kind::Malformed;
    outcome.error = error.what();
  }
  return outcome;
}

}  // namespace engine::tds
