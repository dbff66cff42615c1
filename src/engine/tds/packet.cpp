/*
 * Frames outgoing messages into packets and reassembles incoming bytes into whole packets. Both
 * directions rely on the two-byte big-endian length at header offset 2, which counts the header
 * itself.
 */
#include "engine/tds/packet.h"

#include <algorithm>

namespace engine::tds {

// A packet_size below MIN_PACKET_SIZE is raised to it, and each packet carries at most packet_size
// minus the header as payload. The do-while always emits at least one packet, so an empty payload
// becomes a single header-only packet marked end of message. Packet ids start at 1 and wrap after
// 255.
std::string frame_message(PacketType type, std::string_view payload, std::uint32_t packet_size) {
  const std::size_t chunk = std::max<std::size_t>(packet_size, MIN_PACKET_SIZE) - PACKET_HEADER_SIZE;
  std::string out;
  out.reserve(payload.size() + (payload.size() / chunk + 1) * PACKET_HEADER_SIZE);
  std::size_t offset = 0;
  std::uint8_t packet_id = 1;
  do {
    const std::size_t size = std::min(chunk, payload.size() - offset);
    const bool last = offset + size == payload.size();
    const std::size_t length = size + PACKET_HEADER_SIZE;
    const char header[PACKET_HEADER_SIZE] = {static_cast<char>(type),
                                             static_cast<char>(last ? STATUS_END_OF_MESSAGE : 0),
                                             static_cast<char>(length >> 8),
                                             static_cast<char>(length & 0xFF),
                                             0,  // SPID
                                             0,
                                             static_cast<char>(packet_id++),
                                             0};  // window
    out.append(header, PACKET_HEADER_SIZE);
    out.append(payload.substr(offset, size));
    offset += size;
  } while (offset < payload.size());
  return out;
}

void PacketReader::feed(std::string_view bytes) {
  // The consumed prefix is dropped only once it makes up at least half the buffer. This keeps the
  // erase copy rare, and already-read packets still cannot make the buffer grow without bound.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

ClientResult<std::optional<Packet>> PacketReader::next() {
  const std::size_t available = buffer_.size() - offset_;
  if (available < PACKET_HEADER_SIZE) return std::optional<Packet>{};
  const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
  // A length smaller than the header cannot describe any packet and would never move offset_ past
  // a complete one, so it is reported instead of waiting for more bytes.
  if (length < PACKET_HEADER_SIZE) {
    return protocol_failure("packet length " + std::to_string(length) + " is shorter than the packet header");
  }
  if (available < length) return std::optional<Packet>{};
  Packet packet;
  packet.type = header[0];
  packet.status = header[1];
  packet.payload.assign(buffer_, offset_ + PACKET_HEADER_SIZE, length - PACKET_HEADER_SIZE);
  offset_ += length;
  // Once every buffered byte has been consumed, the buffer is emptied outright, which spares feed
  // a compaction copy.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return std::optional<Packet>{std::move(packet)};
}

}  // namespace engine::tds
