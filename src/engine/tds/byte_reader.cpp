/*
 * Implements the reader's reads on top of take(), which hands out a pointer into the buffer and
 * moves on, or, once a read has run short or fail() was called, hands out eight zero bytes without
 * moving. Integers are built from those bytes, little-endian except u16be, so every read after a
 * failure yields zero and bytes() yields an empty view. The first failure state and its error or
 * needed count stay until the reader is dropped.
 */
#include "engine/tds/byte_reader.h"

#include "common/text.h"

namespace engine::tds {

const unsigned char* ByteReader::take(std::size_t count) {
  // Eight bytes cover the widest single take of the integer readers: u64 takes two reads of four.
  static const unsigned char zeros[8] = {};
  if (state_ != State::Ok) return zeros;
  // Comparing against what is left avoids adding to position_; with 10 bytes, position 8 and count
  // 4, the reader goes to NeedMore with needed() 12.
  if (count > data_.size() - position_) {
    state_ = State::NeedMore;
    needed_ = position_ + count;
    return zeros;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + position_);
  position_ += count;
  return p;
}

std::uint8_t ByteReader::u8() { return *take(1); }

std::uint16_t ByteReader::u16() {
  const unsigned char* p = take(2);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint16_t ByteReader::u16be() {
  const unsigned char* p = take(2);
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t ByteReader::u32() {
  const unsigned char* p = take(4);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t ByteReader::u64() {
  const std::uint64_t low = u32();
  const std::uint64_t high = u32();
  return low | (high << 32);
}

std::string_view ByteReader::bytes(std::size_t count) {
  if (state_ != State::Ok) return {};
  const std::size_t start = position_;
  (void)take(count);
  if (state_ != State::Ok) return {};
  return data_.substr(start, count);
}

std::string ByteReader::b_varchar() {
  // The count is in UTF-16 characters, two bytes each; a short read gives an empty view and so an
  // empty string.
  const std::size_t chars = u8();
  return common::utf16le_to_utf8_lossy(bytes(chars * 2));
}

std::string ByteReader::us_varchar() {
  const std::size_t chars = u16();
  return common::utf16le_to_utf8_lossy(bytes(chars * 2));
}

void ByteReader::fail(std::string error) {
  if (state_ != State::Ok) return;
  state_ = State::Malformed;
  error_ = std::move(error);
}

// A malformed inner reader passes its own error on; a short one becomes Malformed here with
// `short_error`, not NeedMore, since only the field was short.
void ByteReader::take_state_of(const ByteReader& inner, const std::string& short_error) {
  if (inner.state() == State::Malformed) fail(inner.error());
  if (inner.state() == State::NeedMore) fail(short_error);
}

}  // namespace engine::tds
