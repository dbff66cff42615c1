/*
 * Builds column values and shows them as text. Each factory sets the kind and one payload:
 * integer_ (also used for bits), floating_, or bytes_ (for text, binary and other kinds).
 * byte_width_ records a wire width where it changes how the value reads back or displays.
 */
#include "engine/tds/value.h"

#include <charconv>

namespace engine::tds {

Value Value::integer(std::int64_t v, int byte_width) {
  Value value;
  value.kind_ = Kind::Integer;
  value.integer_ = v;
  value.byte_width_ = byte_width;
  return value;
}

Value Value::floating(double v) {
  Value value;
  value.kind_ = Kind::Float;
  value.floating_ = v;
  return value;
}

Value Value::real(float v) {
  Value value = floating(v);
  // The width of 4 makes to_display print the value at float precision.
  value.byte_width_ = 4;
  return value;
}

Value Value::bit(bool v) {
  Value value;
  value.kind_ = Kind::Bit;
  value.integer_ = v ? 1 : 0;
  return value;
}

Value Value::text(std::string utf8) {
  Value value;
  value.kind_ = Kind::Text;
  value.bytes_ = std::move(utf8);
  return value;
}

Value Value::binary(std::string bytes) {
  Value value;
  value.kind_ = Kind::Binary;
  value.bytes_ = std::move(bytes);
  return value;
}

Value Value::other(Kind kind, std::string shown) {
  Value value;
  value.kind_ = kind;
  value.bytes_ = std::move(shown);
  return value;
}

std::optional<std::string> Value::as_text() const {
  if (kind_ != Kind::Text) return std::nullopt;
  return bytes_;
}

std::optional<std::int32_t> Value::as_int32() const {
  // Only a 4-byte integer qualifies, so a value built with byte_width 8 gives nullopt even when it
  // fits in 32 bits.
  if (kind_ != Kind::Integer || byte_width_ != 4) return std::nullopt;
  return static_cast<std::int32_t>(integer_);
}

std::string Value::to_display() const {
  switch (kind_) {
    case Kind::Null:
      return "NULL";
    case Kind::Integer:
      return std::to_string(integer_);
    case Kind::Bit:
      return integer_ != 0 ? "1" : "0";
    case Kind::Float: {
      char text[64];
      // to_chars gives the shortest text that reads back to the same number. Converting a real
      // back to float first shows 0.1f as 0.1 rather than with the double's longer digits.
      const auto result = byte_width_ == 4 ? std::to_chars(text, text + sizeof text, static_cast<float>(floating_))
                                           : std::to_chars(text, text + sizeof text, floating_);
      return std::string(text, result.ptr);
    }
    case Kind::Binary: {
      // Each byte becomes two uppercase hex digits after 0x, so bytes 0x0A and 0xFF show as 0x0AFF
      // and an empty binary shows as 0x.
      std::string out = "0x";
      static const char* digits = "0123456789ABCDEF";
      for (unsigned char c : bytes_) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
      }
      return out;
    }
    default:
      // Text and the kinds built by other show their stored text as it is.
      return bytes_;
  }
}

}  // namespace engine::tds
