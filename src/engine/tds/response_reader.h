// The response to one request, read from the server's bytes without any I/O: bytes go in,
// and out come the next result item, a request for more bytes, the end of the response or
// a failure. A token still arriving is not decoded again from its start for every piece.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/tds/client_error.h"
#include "engine/tds/packet.h"
#include "engine/tds/session_state.h"
#include "engine/tds/tokens.h"
#include "engine/tds/value.h"

namespace engine::tds {

class ResponseReader {
 public:
  struct NeedBytes {};
  struct End {};
  struct Failed {
    ClientError error;
    // A protocol failure breaks the connection. A server error ends the response (it comes
    // with the response's end) and a value that does not convert fails only its row.
    bool breaks_connection = true;
  };
  using Next = std::variant<ResultItem, NeedBytes, End, Failed>;

  // ENVCHANGE tokens of every response are applied to `session`.
  explicit ResponseReader(SessionState& session) : session_(session) {}

  // A request went out: its response is read next.
  void start();
  bool open() const { return open_; }
  void feed(std::string_view bytes) { packets_.feed(bytes); }
  // Bytes received after the end of the response, not read by anyone.
  bool has_buffered_bytes() const { return packets_.has_buffered_bytes(); }
  Next next();

 private:
  // What a decoded token means for the response: an item or failure to hand out, or nothing.
  std::optional<Next> take(Token& token);
  Next finish();
  Next failed(std::string protocol_error);

  SessionState& session_;
  PacketReader packets_;
  TokenDecoder decoder_;
  std::string buffer_;  // payload bytes of the response not decoded yet, from offset_
  std::size_t offset_ = 0;
  std::size_t needed_ = 0;  // the token at offset_ is not retried before this many bytes are there
  bool open_ = false;
  bool message_complete_ = false;
  bool final_done_ = false;
  std::optional<MessageToken> first_error_;
};

}  // namespace engine::tds
