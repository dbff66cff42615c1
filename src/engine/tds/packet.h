// Packet framing: a message cut into packets of the negotiated size, and a byte stream
// cut back into whole packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tds/client_error.h"
#include "engine/tds/wire.h"

namespace engine::tds {

inline constexpr std::uint32_t DEFAULT_PACKET_SIZE = 4096;
inline constexpr std::uint32_t MIN_PACKET_SIZE = 512;
inline constexpr std::uint32_t MAX_PACKET_SIZE = 32767;

// Splits one message into packets of at most `packet_size` bytes (header included).
std::string frame_message(PacketType type, std::string_view payload, std::uint32_t packet_size);

struct Packet {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::string payload;
  bool end_of_message() const { return (status & STATUS_END_OF_MESSAGE) != 0; }
};

// Cuts a byte stream into packets. Bytes come in any pieces; packets come out whole.
class PacketReader {
 public:
  void feed(std::string_view bytes);
  // The next whole packet, nullopt when more bytes are needed, or a protocol error for a
  // header that cannot be right.
  ClientResult<std::optional<Packet>> next();
  bool has_buffered_bytes() const { return buffer_.size() > offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace engine::tds
