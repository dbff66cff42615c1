// What a result set hands out: its columns, then rows of values (texts in UTF-8, everything
// else in a form that can be shown).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace engine::tds {

// One decoded value. Texts are UTF-8; everything else is kept in a form that can be shown.
class Value {
 public:
  enum class Kind { Null, Integer, Float, Bit, Text, Binary, Decimal, DateTime, Guid, Other };

  Value() = default;
  static Value null() { return Value(); }
  static Value integer(std::int64_t v, int byte_width);
  static Value floating(double v);
  static Value real(float v);  // a 4-byte float, shown with its own shortest digits
  static Value bit(bool v);
  static Value text(std::string utf8);
  static Value binary(std::string bytes);
  static Value other(Kind kind, std::string shown);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  // The text of a character-typed value; absent for NULL and for every non-text type.
  std::optional<std::string> as_text() const;
  // The value of an `int` (4-byte integer) column; absent for NULL and for every other type.
  std::optional<std::int32_t> as_int32() const;
  // A display form of any value (for tools and tests).
  std::string to_display() const;

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  int byte_width_ = 0;
  double floating_ = 0;
  std::string bytes_;
};

// One column of a result set.
struct Column {
  std::string name;
  std::uint8_t type = 0;  // the TDS type byte
};
struct ColumnsDescription {
  std::vector<Column> columns;
};

struct Row {
  std::vector<Value> values;
};

using ResultItem = std::variant<ColumnsDescription, Row>;

}  // namespace engine::tds
