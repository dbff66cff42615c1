/*
 * Turns the packets of one response into result items. next pulls TABULAR RESULT packets from the
 * PacketReader into buffer_, lets TokenDecoder decode tokens from offset_, and passes each token
 * to take. take maps the token to an item, a failure or nothing, and tracks the final DONE and the
 * first server error. start must precede each response; once open_ is cleared, next returns End.
 */
#include "engine/tds/response_reader.h"

namespace engine::tds {

void ResponseReader::start() {
  open_ = true;
  message_complete_ = false;
  final_done_ = false;
  first_error_.reset();
  // A fresh decoder and empty buffer keep state from an earlier response, even an abandoned one,
  // out of this one.
  decoder_ = TokenDecoder();
  buffer_.clear();
  offset_ = 0;
  needed_ = 0;
}

ResponseReader::Next ResponseReader::failed(std::string protocol_error) {
  open_ = false;
  return Failed{{ClientError::Kind::Protocol, std::move(protocol_error)}};
}

ResponseReader::Next ResponseReader::next() {
  while (open_) {
    const std::size_t available = buffer_.size() - offset_;
    // needed_ stops a partly arrived token from being decoded again for each small packet. If the
    // decoder asked for 300 bytes and 120 are here, packets are pulled until 300 are.
    if (available > 0 && available >= needed_) {
      TokenDecoder::Outcome outcome = decoder_.decode(std::string_view(buffer_).substr(offset_));
      switch (outcome.kind) {
        case TokenDecoder::Outcome::Kind::Decoded: {
          offset_ += outcome.consumed;
          needed_ = 0;
          // Resetting once everything is consumed keeps the buffer from growing across a long
          // response.
          if (offset_ == buffer_.size()) {
            buffer_.clear();
            offset_ = 0;
          }
          if (std::optional<Next> next = take(outcome.token)) return std::move(*next);
          continue;
        }
        case TokenDecoder::Outcome::Kind::Malformed:
          return failed(outcome.error);
        case TokenDecoder::Outcome::Kind::NeedMore:
          needed_ = outcome.total_needed;
          // The end-of-message packet is already in, so no more bytes can come.
          if (message_complete_) return failed("truncated response");
          break;
      }
    } else if (message_complete_) {
      if (available > 0) return failed("truncated response");
      return finish();
    }
    ClientResult<std::optional<Packet>> packet = packets_.next();
    if (!packet) {
      open_ = false;
      return Failed{packet.error()};
    }
    if (!packet.value()) return NeedBytes{};
    Packet& p = *packet.value();
    if (p.type != static_cast<std::uint8_t>(PacketType::TabularResult)) {
      return failed("unexpected packet type " + std::to_string(p.type) + " in a response");
    }
    // The consumed prefix is dropped only here, just before appending, so the erase happens once
    // per packet rather than once per token.
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    buffer_ += p.payload;
    if (p.end_of_message()) message_complete_ = true;
  }
  return End{};
}

std::optional<ResponseReader::Next> ResponseReader::take(Token& token) {
  // Any token decoded after the final DONE breaks the connection.
  if (final_done_) return failed("data after the final DONE of a response");
  if (auto* columns = std::get_if<ColumnsToken>(&token)) {
    ColumnsDescription description;
    for (ColumnInfo& column : columns->columns) {
      description.columns.push_back(Column{std::move(column.name), static_cast<std::uint8_t>(column.type.type)});
    }
    return Next(std::move(description));
  }
  if (auto* row = std::get_if<RowToken>(&token)) {
    // A conversion error fails only this row; open_ stays set and reading continues.
    if (row->conversion_error) return Next(Failed{std::move(*row->conversion_error), false});
    return Next(Row{std::move(row->values)});
  }
  if (auto* done = std::get_if<DoneToken>(&token)) {
    if (done->ends_response()) final_done_ = true;
  } else if (auto* message = std::get_if<MessageToken>(&token)) {
    // Only the first error message is kept. Later ones are dropped, and the kept one is reported
    // only after the response has ended.
    if (message->is_error && !first_error_) first_error_ = std::move(*message);
  } else if (auto* change = std::get_if<EnvChangeToken>(&token)) {
    // A rejected change, such as a packet size out of range, stops reading just as a protocol
    // error does.
    if (ClientStatus applied = session_.apply(*change); !applied) {
      open_ = false;
      return Next(Failed{applied.error()});
    }
  }
  // INFO, RETURNSTATUS, RETURNVALUE, ORDER and the rest are consumed silently.
  return std::nullopt;
}

ResponseReader::Next ResponseReader::finish() {
  // Reached only when the last packet is in and every byte has been decoded.
  if (!final_done_) return failed("the response ended before its final DONE");
  open_ = false;
  if (first_error_) return Failed{server_error(*first_error_), false};
  return End{};
}

}  // namespace engine::tds
