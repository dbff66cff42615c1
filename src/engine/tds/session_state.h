// What the server's ENVCHANGE tokens change for the rest of the connection: the packet size
// and the transaction descriptor. One handler serves the login and every query.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/tds/client_error.h"
#include "engine/tds/packet.h"
#include "engine/tds/tokens.h"

namespace engine::tds {

struct SessionState {
  std::uint32_t packet_size = DEFAULT_PACKET_SIZE;
  std::uint64_t transaction_descriptor = 0;

  // Applies one ENVCHANGE; the types that change neither are ignored.
  ClientStatus apply(const EnvChangeToken& change);
};

// The packet size of an ENVCHANGE: an integer-parsing error, or (outside 512..32767) a
// protocol error.
ClientResult<std::uint32_t> parse_packet_size(std::string_view text);

}  // namespace engine::tds
