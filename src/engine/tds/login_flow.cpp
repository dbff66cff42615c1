/*
 * Runs the client's login as a state machine that takes whole messages and returns the driver's
 * next action. start sends PRELOGIN, and the answer must offer encryption, which leads to the TLS
 * step. on_tls_ready then either sends LOGIN7 or, for integrated login, first asks for an opening
 * security token that travels inside LOGIN7. The login response is decoded token by token. An SSPI
 * token pauses the reading for an authenticator round, and on_authenticated resumes it at the
 * stored offset. The result is a session state on LOGINACK or a failure, and fail marks the flow
 * Done.
 */
#include "engine/tds/login_flow.h"

namespace engine::tds {

namespace {

// LOGINACK versions older than TDS 7.2 lay out DONE and other tokens differently.
constexpr std::uint32_t OLDEST_TDS_VERSION = 0x72090002;

// Reverses the four bytes so the LOGINACK version can be compared numerically with
// OLDEST_TDS_VERSION; for example, 0x02000972 becomes 0x72090002, exactly the oldest version
// accepted.
std::uint32_t byte_swapped(std::uint32_t v) {
  return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

ClientError protocol_error(std::string detail) { return {ClientError::Kind::Protocol, std::move(detail)}; }

}  // namespace

// The SPN joins host and port, so host "db1" and port 1433 give "MSSQLSvc/db1:1433". Any
// authentication other than SqlLogin is treated as integrated and leaves the user and password
// empty.
LoginFlow::LoginFlow(const ClientConfig& config, std::string client_host, std::uint32_t client_pid)
    : service_principal_name_("MSSQLSvc/" + config.host + ":" + std::to_string(config.port)) {
  login_.client_host = std::move(client_host);
  login_.server_name = config.host;
  login_.library_name = "OrvandellePelvarisco";
  login_.database = config.database;
  login_.client_pid = client_pid;
  login_.packet_size = DEFAULT_PACKET_SIZE;
  if (const auto* sql = std::get_if<SqlLogin>(&config.authentication)) {
    login_.user = sql->user;
    login_.password = sql->password;
  } else {
    login_.integrated = true;
  }
}

// After the stage becomes Done, on_message, on_tls_ready and on_authenticated all refuse with a
// protocol error, because each one checks the stage first.
LoginFlow::Action LoginFlow::fail(ClientError error) {
  stage_ = Stage::Done;
  return Failed{std::move(error)};
}

LoginFlow::Action LoginFlow::start() {
  // A field the login record cannot hold is refused before anything goes to the server.
  if (ClientStatus fits = check_login7_fields(login_); !fits) return fail(fits.error());
  stage_ = Stage::Prelogin;
  return Exchange{PacketType::PreLogin, encode_prelogin()};
}

LoginFlow::Action LoginFlow::on_message(std::uint8_t packet_type, std::string_view payload) {
  if (stage_ == Stage::Prelogin) {
    if (packet_type != static_cast<std::uint8_t>(PacketType::TabularResult) &&
        packet_type != static_cast<std::uint8_t>(PacketType::PreLogin)) {
      return Failed{protocol_error("unexpected packet type " + std::to_string(packet_type) + " in pre-login")};
    }
    ClientResult<PreloginResponse> response = parse_prelogin_response(payload);
    if (!response) return Failed{response.error()};
    // The client-certificate bit is masked off before the check, so an answer that carries it
    // alongside On or Required is still accepted. Any value other than the four named ones is
    // refused as unknown.
    const auto encryption = static_cast<Encryption>(response->encryption & ~ENCRYPT_CLIENT_CERT);
    if (encryption == Encryption::NotSupported || encryption == Encryption::Off) {
      // Encryption is required: never continue in the clear.
      return fail({ClientError::Kind::Tls, "the server does not support encryption"});
    }
    if (encryption != Encryption::On && encryption != Encryption::Required) {
      return fail(protocol_error("unknown pre-login encryption value " + std::to_string(response->encryption)));
    }
    stage_ = Stage::Tls;
    return StartTls{};
  }
  if (stage_ == Stage::Login) {
    if (packet_type != static_cast<std::uint8_t>(PacketType::TabularResult)) {
      return Failed{protocol_error("unexpected packet type " + std::to_string(packet_type) + " in login response")};
    }
    // Each new login response starts a fresh read. The payload is copied because reading may stop
    // at an SSPI token and resume later. The per-response results are cleared so that an earlier
    // round's error, acknowledgement or routing does not carry over. session_ is kept, so
    // environment changes from every round accumulate.
    response_ = std::string(payload);
    offset_ = 0;
    decoder_ = TokenDecoder();
    first_error_.reset();
    login_ack_.reset();
    routing_.reset();
    sspi_seen_ = false;
    sspi_reply_.clear();
    return read_login_response();
  }
  return Failed{protocol_error("unexpected message")};
}

LoginFlow::Action LoginFlow::on_tls_ready() {
  if (stage_ != Stage::Tls) return Failed{protocol_error("unexpected TLS handshake")};
  // An integrated login first needs the authenticator's opening token, so the action sets the name
  // and leaves the server token empty.
  if (login_.integrated) {
    stage_ = Stage::FirstToken;
    return Authenticate{service_principal_name_, {}};
  }
  stage_ = Stage::Login;
  return Exchange{PacketType::Login7, encode_login7(login_)};
}

LoginFlow::Action LoginFlow::on_authenticated(ClientResult<std::string> token) {
  if (stage_ != Stage::FirstToken && stage_ != Stage::ServerToken) {
    return Failed{protocol_error("unexpected security token")};
  }
  if (!token) return Failed{token.error()};
  // The first token goes into the LOGIN7 record's SSPI field. A later token answers a server SSPI
  // token: it is held in sspi_reply_ while reading resumes where that token stopped, and it is
  // sent only if the response ends without a LOGINACK.
  if (stage_ == Stage::FirstToken) {
    stage_ = Stage::Login;
    login_.sspi = std::move(token.value());
    return Exchange{PacketType::Login7, encode_login7(login_)};
  }
  stage_ = Stage::Login;
  sspi_reply_ = std::move(token.value());
  return read_login_response();
}

LoginFlow::Action LoginFlow::read_login_response() {
  // The whole message is already in response_, so a decoder asking for more bytes means the
  // response itself is truncated. Only the first error message is kept, and routing changes are
  // held back. Other environment changes update session_ at once, and a result set is refused.
  while (offset_ < response_.size()) {
    TokenDecoder::Outcome outcome = decoder_.decode(std::string_view(response_).substr(offset_));
    if (outcome.kind == TokenDecoder::Outcome::Kind::NeedMore) {
      return Failed{protocol_error("truncated login response")};
    }
    if (outcome.kind == TokenDecoder::Outcome::Kind::Malformed) return Failed{protocol_error(outcome.error)};
    offset_ += outcome.consumed;
    if (auto* message = std::get_if<MessageToken>(&outcome.token)) {
      if (message->is_error && !first_error_) first_error_ = std::move(*message);
    } else if (auto* change = std::get_if<EnvChangeToken>(&outcome.token)) {
      if (change->type == EnvChangeType::Routing || change->type == EnvChangeType::EnhancedRouting) {
        routing_ = std::move(*change);
      } else if (ClientStatus applied = session_.apply(*change); !applied) {
        return Failed{applied.error()};
      }
    } else if (auto* ack = std::get_if<LoginAckToken>(&outcome.token)) {
      login_ack_ = std::move(*ack);
    } else if (auto* sspi = std::get_if<SspiToken>(&outcome.token)) {
      if (!login_.integrated) return Failed{protocol_error("SSPI token without integrated authentication")};
      sspi_seen_ = true;
      stage_ = Stage::ServerToken;
      // Reading stops here with offset_ already past the SSPI token; on_authenticated calls back
      // into this method to read the rest.
      return Authenticate{{}, std::move(sspi->data)};
    } else if (std::holds_alternative<ColumnsToken>(outcome.token) || std::holds_alternative<RowToken>(outcome.token)) {
      return Failed{protocol_error("result set in login response")};
    }
  }
  // A server error outranks a LOGINACK in the same response, so any error token refuses the login.
  if (first_error_) return fail(server_error(*first_error_));
  if (login_ack_) {
    stage_ = Stage::Done;
    if (byte_swapped(login_ack_->tds_version) < OLDEST_TDS_VERSION) {
      return Failed{protocol_error("the server speaks a TDS version older than 7.2")};
    }
    // A routing change together with a LOGINACK ends the login with a Routing error whose text is
    // "host:port", which leaves the reconnect to the caller.
    if (routing_) {
      return Failed{
          {ClientError::Kind::Routing, routing_->routing_host + ":" + std::to_string(routing_->routing_port)}};
    }
    return Finished{session_};
  }
  // Without a LOGINACK, the response is acceptable only as one SSPI round. The authenticator's
  // reply goes back as an SSPI message, and the server's answer arrives again through on_message.
  if (sspi_seen_ && !sspi_reply_.empty()) return Exchange{PacketType::Sspi, std::move(sspi_reply_)};
  return fail(protocol_error("login response without LOGINACK"));
}

}  // namespace engine::tds
