#include "engine/tds/client.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "engine/tds/gssapi_auth.h"
#include "engine/tds/session.h"

namespace engine::tds {

// ---------------------------------------------------------------------------------------------
// Values

Value Value::integer(std::int64_t v, int byte_width) {
  Value value;
  value.kind_ = Kind::Integer;
  value.integer_ = v;
  value.byte_width_ = byte_width;
  return value;
}

Value Value::floating(double v) {
  Value value;
  value.kind_ = Kind::Float;
  value.floating_ = v;
  return value;
}

Value Value::real(float v) {
  Value value = floating(v);
  value.byte_width_ = 4;
  return value;
}

Value Value::bit(bool v) {
  Value value;
  value.kind_ = Kind::Bit;
  value.integer_ = v ? 1 : 0;
  return value;
}

Value Value::text(std::string utf8) {
  Value value;
  value.kind_ = Kind::Text;
  value.bytes_ = std::move(utf8);
  return value;
}

Value Value::binary(std::string bytes) {
  Value value;
  value.kind_ = Kind::Binary;
  value.bytes_ = std::move(bytes);
  return value;
}

Value Value::other(Kind kind, std::string shown) {
  Value value;
  value.kind_ = kind;
  value.bytes_ = std::move(shown);
  return value;
}

std::optional<std::string> Value::as_text() const {
  if (kind_ != Kind::Text) return std::nullopt;
  return bytes_;
}

std::optional<std::int32_t> Value::as_int32() const {
  if (kind_ != Kind::Integer || byte_width_ != 4) return std::nullopt;
  return static_cast<std::int32_t>(integer_);
}

std::string Value::to_display() const {
  switch (kind_) {
    case Kind::Null:
      return "NULL";
    case Kind::Integer:
      return std::to_string(integer_);
    case Kind::Bit:
      return integer_ != 0 ? "1" : "0";
    case Kind::Float: {
      char text[64];
      const auto result = byte_width_ == 4 ? std::to_chars(text, text + sizeof text, static_cast<float>(floating_))
                                           : std::to_chars(text, text + sizeof text, floating_);
      return std::string(text, result.ptr);
    }
    case Kind::Binary: {
      std::string out = "0x";
      static const char* digits = "0123456789ABCDEF";
      for (unsigned char c : bytes_) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
      }
      return out;
    }
    default:
      return bytes_;
  }
}

// ---------------------------------------------------------------------------------------------
// The connected client

class Client::Impl {
 public:
  Impl(std::unique_ptr<Transport> transport, LoginOutcome login)
      : transport_(std::move(transport)),
        packet_size_(login.packet_size),
        transaction_descriptor_(login.transaction_descriptor) {}

  common::Status query(PacketType type, const std::string& payload_sql);
  common::Result<std::optional<ResultItem>> next_item();

 private:
  // The next token of the current response; nullopt once the response message has ended.
  common::Result<std::optional<Token>> next_token();
  // The next result item, or the end of the response (with its first unreported error).
  common::Result<std::optional<ResultItem>> advance();
  common::Status drain();
  common::Failure<std::string> broken(std::string text) {
    broken_ = std::move(text);
    response_open_ = false;
    return common::fail(broken_);
  }

  std::unique_ptr<Transport> transport_;
  std::uint32_t packet_size_;
  std::uint64_t transaction_descriptor_;
  std::string broken_;  // once set, the connection cannot be used any more

  // The response being read.
  bool response_open_ = false;
  bool message_complete_ = false;
  bool final_done_ = false;
  std::optional<MessageToken> first_error_;
  std::optional<ColumnsDescription> pending_columns_;
  PacketReader packets_;
  TokenDecoder decoder_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t needed_ = 0;
};

common::Result<std::optional<Token>> Client::Impl::next_token() {
  for (;;) {
    const std::size_t available = buffer_.size() - offset_;
    if (available > 0 && available >= needed_) {
      TokenDecoder::Outcome outcome = decoder_.decode(std::string_view(buffer_).substr(offset_));
      switch (outcome.kind) {
        case TokenDecoder::Outcome::Kind::Decoded:
          offset_ += outcome.consumed;
          needed_ = 0;
          if (offset_ == buffer_.size()) {
            buffer_.clear();
            offset_ = 0;
          }
          return std::optional<Token>(std::move(outcome.token));
        case TokenDecoder::Outcome::Kind::Malformed:
          return broken(std::string(PROTOCOL_ERROR_PREFIX) + outcome.error);
        case TokenDecoder::Outcome::Kind::NeedMore:
          needed_ = outcome.total_needed;
          if (message_complete_) return broken(std::string(PROTOCOL_ERROR_PREFIX) + "truncated response");
          break;
      }
    } else if (message_complete_) {
      if (available > 0) return broken(std::string(PROTOCOL_ERROR_PREFIX) + "truncated response");
      return std::optional<Token>{};
    }
    // More bytes of the response are needed.
    common::Result<std::optional<Packet>> packet = packets_.next();
    if (!packet) return broken(std::string(PROTOCOL_ERROR_PREFIX) + packet.error());
    if (!packet.value()) {
      common::Result<std::string> bytes = transport_->receive();
      if (!bytes) return broken(std::string(IO_ERROR_PREFIX) + bytes.error());
      packets_.feed(bytes.value());
      continue;
    }
    Packet& p = *packet.value();
    if (p.type != static_cast<std::uint8_t>(PacketType::TabularResult)) {
      return broken(std::string(PROTOCOL_ERROR_PREFIX) + "unexpected packet type " + std::to_string(p.type) +
                    " in a response");
    }
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    buffer_ += p.payload;
    if (p.end_of_message()) message_complete_ = true;
  }
}

common::Result<std::optional<ResultItem>> Client::Impl::advance() {
  if (!broken_.empty()) return common::fail(broken_);
  if (pending_columns_) {
    ColumnsDescription columns = std::move(*pending_columns_);
    pending_columns_.reset();
    return std::optional<ResultItem>(std::move(columns));
  }
  while (response_open_) {
    common::Result<std::optional<Token>> token = next_token();
    if (!token) return common::fail(token.error());
    if (!token.value()) {
      if (!final_done_) {
        return broken(std::string(PROTOCOL_ERROR_PREFIX) + "the response ended before its final DONE");
      }
      response_open_ = false;
      if (first_error_) {
        std::string text = token_error_text(*first_error_);
        first_error_.reset();
        return common::fail(std::move(text));
      }
      return std::optional<ResultItem>{};
    }
    Token& t = *token.value();
    if (final_done_) {
      return broken(std::string(PROTOCOL_ERROR_PREFIX) + "data after the final DONE of a response");
    }
    if (auto* columns = std::get_if<ColumnsToken>(&t)) {
      ColumnsDescription description;
      for (ColumnInfo& column : columns->columns) {
        description.columns.push_back(Column{std::move(column.name), column.type.type});
      }
      return std::optional<ResultItem>(std::move(description));
    }
    if (auto* row = std::get_if<RowToken>(&t)) {
      if (row->conversion_error) return common::fail(*row->conversion_error);
      return std::optional<ResultItem>(Row{std::move(row->values)});
    }
    if (auto* done = std::get_if<DoneToken>(&t)) {
      if (done->ends_response()) final_done_ = true;
    } else if (auto* message = std::get_if<MessageToken>(&t)) {
      if (message->is_error && !first_error_) first_error_ = std::move(*message);
    } else if (auto* env = std::get_if<EnvChangeToken>(&t)) {
      if (env->type == 4) {
        common::Result<std::uint32_t> size = parse_packet_size(env->new_value);
        if (!size) return broken(size.error());
        packet_size_ = size.value();
      } else if (env->type == 8) {
        std::uint64_t descriptor = 0;
        for (std::size_t i = env->new_value.size(); i-- > 0;) {
          descriptor = (descriptor << 8) | static_cast<unsigned char>(env->new_value[i]);
        }
        transaction_descriptor_ = descriptor;
      } else if (env->type == 9 || env->type == 10 || env->type == 17) {
        transaction_descriptor_ = 0;
      }
    }
    // INFO, RETURNSTATUS, RETURNVALUE, ORDER and the rest are consumed silently.
  }
  return std::optional<ResultItem>{};
}

common::Status Client::Impl::drain() {
  pending_columns_.reset();
  while (response_open_) {
    common::Result<std::optional<ResultItem>> item = advance();
    if (!item && !broken_.empty()) return common::fail(broken_);
  }
  first_error_.reset();
  return {};
}

common::Status Client::Impl::query(PacketType type, const std::string& sql) {
  if (!broken_.empty()) return common::fail(broken_);
  if (common::Status drained = drain(); !drained) return drained;
  const std::string payload = type == PacketType::Rpc ? encode_rpc_executesql(sql, transaction_descriptor_)
                                                      : encode_sql_batch(sql, transaction_descriptor_);
  if (common::Status sent = transport_->send(frame_message(type, payload, packet_size_)); !sent) {
    return broken(std::string(IO_ERROR_PREFIX) + sent.error());
  }
  response_open_ = true;
  message_complete_ = false;
  final_done_ = false;
  first_error_.reset();
  decoder_ = TokenDecoder();
  common::Result<std::optional<ResultItem>> first = advance();
  if (!first) return common::fail(first.error());
  if (first.value()) {
    if (auto* columns = std::get_if<ColumnsDescription>(&*first.value())) pending_columns_ = std::move(*columns);
  }
  return {};
}

common::Result<std::optional<ResultItem>> Client::Impl::next_item() { return advance(); }

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
std::unique_ptr<Client> Client::wrap(std::unique_ptr<Impl> impl) {
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}
Client::~Client() = default;

common::Status Client::simple_query(const std::string& sql) { return impl_->query(PacketType::SqlBatch, sql); }

common::Status Client::parameterised_query(const std::string& sql) { return impl_->query(PacketType::Rpc, sql); }

common::Result<std::optional<ResultItem>> Client::next_item() { return impl_->next_item(); }

// ---------------------------------------------------------------------------------------------
// Login driver

namespace {

// Reads one whole message (all packets up to end-of-message) during the login.
common::Result<Packet> read_login_message(Transport& transport, PacketReader& packets) {
  Packet message;
  bool first = true;
  for (;;) {
    common::Result<std::optional<Packet>> packet = packets.next();
    if (!packet) return common::fail(std::string(PROTOCOL_ERROR_PREFIX) + packet.error());
    if (!packet.value()) {
      common::Result<std::string> bytes = transport.receive();
      if (!bytes) return common::fail(std::string(IO_ERROR_PREFIX) + bytes.error());
      packets.feed(bytes.value());
      continue;
    }
    Packet& p = *packet.value();
    if (first) {
      message.type = p.type;
      first = false;
    } else if (p.type != message.type) {
      return common::fail(std::string(PROTOCOL_ERROR_PREFIX) + "packet types change within a message");
    }
    if (message.payload.size() + p.payload.size() > MAX_LOGIN_MESSAGE_SIZE) {
      return common::fail(std::string(PROTOCOL_ERROR_PREFIX) + "login response larger than the client accepts");
    }
    message.payload += p.payload;
    if (p.end_of_message()) {
      message.status = p.status;
      return message;
    }
  }
}

class GssapiAuthenticator : public Authenticator {
 public:
  explicit GssapiAuthenticator(GssapiSession session) : session_(std::move(session)) {}
  common::Result<std::string> step(std::string_view server_token) override { return session_.step(server_token); }

 private:
  GssapiSession session_;
};

std::string local_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

AuthenticatorFactory gssapi_authenticator_factory() {
  return [](const std::string& spn) -> common::Result<std::unique_ptr<Authenticator>> {
    common::Result<GssapiSession> session = GssapiSession::start(spn);
    if (!session) return common::fail(session.error());
    return std::unique_ptr<Authenticator>(std::make_unique<GssapiAuthenticator>(std::move(session.value())));
  };
}

common::Result<std::unique_ptr<Client>> connect_over(std::unique_ptr<Transport> transport, const ClientConfig& config,
                                                     AuthenticatorFactory authenticators) {
  LoginFlow flow(config, local_host_name(), static_cast<std::uint32_t>(getpid()), std::move(authenticators));
  PacketReader packets;
  LoginFlow::Action action = flow.start();
  for (;;) {
    if (auto* exchange = std::get_if<LoginFlow::Exchange>(&action)) {
      if (common::Status sent = transport->send(frame_message(exchange->type, exchange->payload, DEFAULT_PACKET_SIZE));
          !sent) {
        return common::fail(std::string(IO_ERROR_PREFIX) + sent.error());
      }
      common::Result<Packet> reply = read_login_message(*transport, packets);
      if (!reply) return common::fail(reply.error());
      action = flow.on_message(reply->type, reply->payload);
    } else if (std::holds_alternative<LoginFlow::StartTls>(action)) {
      if (packets.has_buffered_bytes()) {
        return common::fail(std::string(PROTOCOL_ERROR_PREFIX) + "unexpected data before the TLS handshake");
      }
      if (common::Status tls = transport->start_tls(); !tls) return common::fail(tls.error());
      action = flow.on_tls_ready();
    } else if (auto* finished = std::get_if<LoginFlow::Finished>(&action)) {
      if (packets.has_buffered_bytes()) {
        return common::fail(std::string(PROTOCOL_ERROR_PREFIX) + "unexpected data after the login response");
      }
      auto impl = std::make_unique<Client::Impl>(std::move(transport), finished->outcome);
      return Client::wrap(std::move(impl));
    } else {
      return common::fail(std::get<LoginFlow::Failed>(action).error);
    }
  }
}

common::Result<std::unique_ptr<Client>> Client::connect(int fd, const ClientConfig& config) {
  return connect_over(make_socket_transport(fd), config, gssapi_authenticator_factory());
}

}  // namespace engine::tds
