// The login flow: pre-login, TLS handshake, LOGIN7 and the SSPI rounds of an integrated
// login, as a state machine over whole messages. It does no I/O and runs no authenticator:
// each action says what the driver does next and which call brings the answer back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "engine/tds/client.h"
#include "engine/tds/client_error.h"
#include "engine/tds/requests.h"
#include "engine/tds/session_state.h"
#include "engine/tds/tokens.h"

namespace engine::tds {

class LoginFlow {
 public:
  // Send this message, then read the server's whole answer and pass it to on_message.
  struct Exchange {
    PacketType type;
    std::string payload;
  };
  // Run the TLS handshake, then call on_tls_ready.
  struct StartTls {};
  // Run the authenticator, then pass its token to on_authenticated: a new authenticator for
  // `service_principal_name` given an empty token when the name is set, else the current
  // one given `server_token`.
  struct Authenticate {
    std::string service_principal_name;
    std::string server_token;
  };
  struct Finished {
    SessionState session;
  };
  struct Failed {
    ClientError error;
  };
  using Action = std::variant<Exchange, StartTls, Authenticate, Finished, Failed>;

  LoginFlow(const ClientConfig& config, std::string client_host, std::uint32_t client_pid);

  Action start();
  Action on_message(std::uint8_t packet_type, std::string_view payload);
  Action on_tls_ready();
  Action on_authenticated(ClientResult<std::string> token);

 private:
  enum class Stage { Start, Prelogin, Tls, FirstToken, Login, ServerToken, Done };
  // Reads on through the login response from where it stopped.
  Action read_login_response();
  Action fail(ClientError error);

  std::string service_principal_name_;
  Login7Fields login_;
  Stage stage_ = Stage::Start;
  SessionState session_;

  // The login response being read.
  std::string response_;
  std::size_t offset_ = 0;
  TokenDecoder decoder_;
  std::optional<MessageToken> first_error_;
  std::optional<LoginAckToken> login_ack_;
  std::optional<EnvChangeToken> routing_;
  std::string sspi_reply_;
  bool sspi_seen_ = false;
};

}  // namespace engine::tds
