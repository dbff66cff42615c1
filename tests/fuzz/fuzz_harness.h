// One fuzz input through the token-stream decoder two ways: the decoder alone on the input as
// a token stream, and the whole client reading the input as the server's reply to a batch
// (packet framing, reassembly, the end of the response). Neither may crash, over-read or loop.
// Shared by the fuzz target and by the regression test that replays kept inputs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/tds/driver.h"
#include "engine/tds/packet.h"
#include "engine/tds/tokens.h"

namespace fuzzing {

using namespace engine::tds;

inline std::string prelogin_reply() {
  const std::string payload("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x10\x00\x03\xE8\x00\x00\x01", 18);
  return frame_message(PacketType::TabularResult, payload, DEFAULT_PACKET_SIZE);
}

inline std::string login_reply() {
  const std::string ack("\xAD\x0A\x00\x01\x74\x00\x00\x04\x00\x00\x00\x00\x00", 13);
  const std::string done("\xFD\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 13);
  return frame_message(PacketType::TabularResult, ack + done, DEFAULT_PACKET_SIZE);
}

// The login goes through canned answers; the reply to the batch is the fuzz input, handed
// over in pieces of a size the input chooses, then the connection closes.
class FuzzTransport : public Transport {
 public:
  FuzzTransport(std::string_view reply, std::size_t piece) : reply_(reply), piece_(piece) {}

  ClientStatus send(std::string_view) override {
    ++sends_;
    return {};
  }
  ClientResult<std::string> receive() override {
    if (sends_ == 1 && !prelogin_done_) {
      prelogin_done_ = true;
      return prelogin_reply();
    }
    if (sends_ == 2 && !login_done_) {
      login_done_ = true;
      return login_reply();
    }
    if (sends_ < 3 || reply_.empty()) return io_failure(std::string(CONNECTION_CLOSED_TEXT));
    const std::size_t n = std::min(piece_, reply_.size());
    std::string out(reply_.substr(0, n));
    reply_.remove_prefix(n);
    return out;
  }
  ClientStatus start_tls() override { return {}; }
  // The scripted reply comes only after a request.
  ClientResult<bool> has_unread_bytes() override { return false; }

 private:
  std::string_view reply_;
  std::size_t piece_;
  int sends_ = 0;
  bool prelogin_done_ = false;
  bool login_done_ = false;
};

// Each returns an empty text, or what went wrong.
inline std::string decode_alone(std::string_view data) {
  TokenDecoder decoder;
  std::size_t offset = 0;
  while (offset < data.size()) {
    TokenDecoder::Outcome outcome = decoder.decode(data.substr(offset));
    if (outcome.kind != TokenDecoder::Outcome::Kind::Decoded) return {};
    if (outcome.consumed == 0) return "a token decoded without consuming bytes";
    offset += outcome.consumed;
  }
  return {};
}

inline std::string read_as_reply(std::string_view data, std::size_t piece) {
  const ClientConfig config{"fuzz", 1433, "master", SqlLogin{"sa", "pw"}};
  auto client = connect_over(std::make_unique<FuzzTransport>(data, piece), config, nullptr);
  if (!client.ok()) return "the canned login failed: " + client.error();
  if (!(*client)->simple_query("SELECT 1").ok()) return {};
  // Every item consumes input or ends the stream; the bound only guards the fuzzer itself.
  for (std::size_t i = 0; i <= data.size() + 1; ++i) {
    auto item = (*client)->next_item();
    if (!item.ok() || !item.value()) return {};
    if (auto* row = std::get_if<Row>(&*item.value())) {
      for (const Value& value : row->values) (void)value.to_display();
    }
  }
  return "more items than bytes: the stream does not end";
}

inline std::string run_input(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return {};
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::string problem = decode_alone(data);
  if (problem.empty()) problem = read_as_reply(data, 1 + bytes[0] % 64 * 97);
  return problem;
}

}  // namespace fuzzing
