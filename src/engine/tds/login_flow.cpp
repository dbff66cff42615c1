#include "engine/tds/session.h"

namespace engine::tds {

namespace {

std::string protocol_error(std::string_view text) { return std::string(PROTOCOL_ERROR_PREFIX) + std::string(text); }

// LOGINACK versions older than TDS 7.2 lay out DONE and other tokens differently.
constexpr std::uint32_t OLDEST_TDS_VERSION = 0x72090002;

std::uint32_t byte_swapped(std::uint32_t v) {
  return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

}  // namespace

LoginFlow::LoginFlow(ClientConfig config, std::string client_host, std::uint32_t client_pid,
                     AuthenticatorFactory authenticators)
    : config_(std::move(config)), authenticators_(std::move(authenticators)) {
  login_.client_host = std::move(client_host);
  login_.server_name = config_.host;
  login_.library_name = "OrvandellePelvarisco";
  login_.database = config_.database;
  login_.client_pid = client_pid;
  login_.packet_size = DEFAULT_PACKET_SIZE;
  if (const auto* sql = std::get_if<SqlLogin>(&config_.authentication)) {
    login_.user = sql->user;
    login_.password = sql->password;
  } else {
    login_.integrated = true;
  }
}

LoginFlow::Action LoginFlow::start() {
  // A field the login record cannot hold is refused before anything goes to the server.
  if (common::Status fits = check_login7_fields(login_); !fits) {
    stage_ = Stage::Done;
    return Failed{fits.error()};
  }
  stage_ = Stage::Prelogin;
  return Exchange{PacketType::PreLogin, encode_prelogin()};
}

LoginFlow::Action LoginFlow::on_message(std::uint8_t packet_type, std::string_view payload) {
  if (stage_ == Stage::Prelogin) {
    if (packet_type != static_cast<std::uint8_t>(PacketType::TabularResult) &&
        packet_type != static_cast<std::uint8_t>(PacketType::PreLogin)) {
      return Failed{protocol_error("unexpected packet type " + std::to_string(packet_type) + " in pre-login")};
    }
    common::Result<PreloginResponse> response = parse_prelogin_response(payload);
    if (!response) return Failed{protocol_error(response.error())};
    const std::uint8_t encryption = response->encryption & 0x7F;
    if (encryption == static_cast<std::uint8_t>(Encryption::NotSupported) ||
        encryption == static_cast<std::uint8_t>(Encryption::Off)) {
      // Encryption is required: never continue in the clear.
      stage_ = Stage::Done;
      return Failed{std::string(TLS_ERROR_PREFIX) + "the server does not support encryption"};
    }
    if (encryption != static_cast<std::uint8_t>(Encryption::On) &&
        encryption != static_cast<std::uint8_t>(Encryption::Required)) {
      stage_ = Stage::Done;
      return Failed{protocol_error("unknown pre-login encryption value " + std::to_string(response->encryption))};
    }
    stage_ = Stage::Tls;
    return StartTls{};
  }
  if (stage_ == Stage::Login) {
    if (packet_type != static_cast<std::uint8_t>(PacketType::TabularResult)) {
      return Failed{protocol_error("unexpected packet type " + std::to_string(packet_type) + " in login response")};
    }
    return on_login_response(payload);
  }
  return Failed{protocol_error("unexpected message")};
}

LoginFlow::Action LoginFlow::on_tls_ready() {
  if (stage_ != Stage::Tls) return Failed{protocol_error("unexpected TLS handshake")};
  stage_ = Stage::Login;
  if (login_.integrated) {
    const std::string spn = "MSSQLSvc/" + config_.host + ":" + std::to_string(config_.port);
    if (!authenticators_) return Failed{"integrated authentication is not available"};
    common::Result<std::unique_ptr<Authenticator>> authenticator = authenticators_(spn);
    if (!authenticator) return Failed{authenticator.error()};
    authenticator_ = std::move(authenticator.value());
    common::Result<std::string> token = authenticator_->step({});
    if (!token) return Failed{token.error()};
    login_.sspi = std::move(token.value());
  }
  return Exchange{PacketType::Login7, encode_login7(login_)};
}

LoginFlow::Action LoginFlow::on_login_response(std::string_view payload) {
  TokenDecoder decoder;
  std::size_t offset = 0;
  std::optional<MessageToken> first_error;
  std::optional<LoginAckToken> login_ack;
  std::optional<EnvChangeToken> routing;
  std::string sspi_reply;
  bool sspi_seen = false;
  while (offset < payload.size()) {
    TokenDecoder::Outcome outcome = decoder.decode(payload.substr(offset));
    if (outcome.kind == TokenDecoder::Outcome::Kind::NeedMore)
      return Failed{protocol_error("truncated login response")};
    if (outcome.kind == TokenDecoder::Outcome::Kind::Malformed) return Failed{protocol_error(outcome.error)};
    offset += outcome.consumed;
    if (auto* message = std::get_if<MessageToken>(&outcome.token)) {
      if (message->is_error && !first_error) first_error = std::move(*message);
    } else if (auto* env = std::get_if<EnvChangeToken>(&outcome.token)) {
      if (env->type == 4) {
        common::Result<std::uint32_t> size = parse_packet_size(env->new_value);
        if (!size) return Failed{size.error()};
        outcome_.packet_size = size.value();
      } else if (env->type == 8) {
        std::uint64_t descriptor = 0;
        for (std::size_t i = env->new_value.size(); i-- > 0;) {
          descriptor = (descriptor << 8) | static_cast<unsigned char>(env->new_value[i]);
        }
        outcome_.transaction_descriptor = descriptor;
      } else if (env->type == 20 || env->type == 21) {
        routing = std::move(*env);
      }
    } else if (auto* ack = std::get_if<LoginAckToken>(&outcome.token)) {
      login_ack = std::move(*ack);
    } else if (auto* sspi = std::get_if<SspiToken>(&outcome.token)) {
      if (!authenticator_) return Failed{protocol_error("SSPI token without integrated authentication")};
      sspi_seen = true;
      common::Result<std::string> reply = authenticator_->step(sspi->data);
      if (!reply) return Failed{reply.error()};
      sspi_reply = std::move(reply.value());
    } else if (std::holds_alternative<ColumnsToken>(outcome.token) || std::holds_alternative<RowToken>(outcome.token)) {
      return Failed{protocol_error("result set in login response")};
    }
  }
  if (first_error) {
    stage_ = Stage::Done;
    return Failed{token_error_text(*first_error)};
  }
  if (login_ack) {
    stage_ = Stage::Done;
    if (byte_swapped(login_ack->tds_version) < OLDEST_TDS_VERSION) {
      return Failed{protocol_error("the server speaks a TDS version older than 7.2")};
    }
    if (routing) {
      return Failed{"Server requested a connection to an alternative address: `" + routing->routing_host + ":" +
                    std::to_string(routing->routing_port) + "`"};
    }
    return Finished{outcome_};
  }
  if (sspi_seen && !sspi_reply.empty()) return Exchange{PacketType::Sspi, std::move(sspi_reply)};
  stage_ = Stage::Done;
  return Failed{protocol_error("login response without LOGINACK")};
}

}  // namespace engine::tds
