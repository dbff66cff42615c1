/*
 * Applies the ENVCHANGE tokens the session tracks: a new packet size, parsed and range-checked by
 * parse_packet_size, and the transaction descriptor, which is set on BEGIN and cleared on commit,
 * rollback or end. Other change types are ignored.
 */
#include "engine/tds/session_state.h"

namespace engine::tds {

ClientResult<std::uint32_t> parse_packet_size(std::string_view text) {
  using Kind = ClientError::Kind;
  if (text.empty()) return fail(Kind::IntegerParsing, "cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A single leading '+' is skipped, but a lone "+" falls through to the digit check and fails.
    if (i == 0 && c == '+' && text.size() > 1) continue;
    if (c < '0' || c > '9') return fail(Kind::IntegerParsing, "invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after every digit, so the 64-bit value never wraps: "5000000000" fails at its
    // tenth digit.
    if (value > 0xFFFFFFFFu) return fail(Kind::IntegerParsing, "number too large to fit in target type");
  }
  // "4096" passes. "600000" parses but fails as a protocol error, not a parsing error.
  if (value < MIN_PACKET_SIZE || value > MAX_PACKET_SIZE) {
    return protocol_failure("invalid packet size '" + std::string(text) + "'");
  }
  return static_cast<std::uint32_t>(value);
}

ClientStatus SessionState::apply(const EnvChangeToken& change) {
  switch (change.type) {
    case EnvChangeType::PacketSize: {
      ClientResult<std::uint32_t> size = parse_packet_size(change.new_value);
      if (!size) return common::fail_with(size.error());
      packet_size = size.value();
      break;
    }
    case EnvChangeType::BeginTransaction: {
      std::uint64_t descriptor = 0;
      // The bytes are little-endian. The loop starts at the last byte, so 01 02 gives 0x0201.
      for (std::size_t i = change.new_value.size(); i-- > 0;) {
        descriptor = (descriptor << 8) | static_cast<unsigned char>(change.new_value[i]);
      }
      transaction_descriptor = descriptor;
      break;
    }
    case EnvChangeType::CommitTransaction:
    case EnvChangeType::RollbackTransaction:
    case EnvChangeType::TransactionEnded:
      transaction_descriptor = 0;
      break;
    default:
      break;
  }
  return {};
}

}  // namespace engine::tds
