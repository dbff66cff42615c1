// Reading the little-endian fields of a message from a byte buffer, never past its end.
// A read that runs short puts the reader in NeedMore (remembering how many bytes the buffer
// must hold); fail() puts it in Malformed. The first of these stays: later reads yield
// zeros and empty views, so a decoder reads on and looks at state() once at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::tds {

class ByteReader {
 public:
  enum class State { Ok, NeedMore, Malformed };

  explicit ByteReader(std::string_view data, std::size_t start = 0) : data_(data), position_(start) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint16_t u16be();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::string_view bytes(std::size_t count);
  void skip(std::size_t count) { (void)bytes(count); }
  // B_VARCHAR / US_VARCHAR: a character count, then UTF-16LE; returned as UTF-8 (lossy).
  std::string b_varchar();
  std::string us_varchar();

  // Marks the data malformed, unless a problem was found before.
  void fail(std::string error);
  // Ends reading a field held inside this reader's data: a nested reader that ran short
  // means the field is shorter than its contents (`short_error`).
  void take_state_of(const ByteReader& inner, const std::string& short_error);

  State state() const { return state_; }
  bool ok() const { return state_ == State::Ok; }
  // NeedMore: the buffer must hold at least this many bytes before reading again.
  std::size_t needed() const { return needed_; }
  // Malformed: what is wrong.
  const std::string& error() const { return error_; }

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return data_.size() - position_; }
  bool at_end() const { return position_ == data_.size(); }

 private:
  const unsigned char* take(std::size_t count);
  std::string_view data_;
  std::size_t position_;
  State state_ = State::Ok;
  std::size_t needed_ = 0;
  std::string error_;
};

}  // namespace engine::tds
