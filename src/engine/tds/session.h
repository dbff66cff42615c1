// Inside the SQL Server client: the byte transport below TDS, the login state machine
// (sans-io: it says what to send and when to read, a driver does the I/O) and the entry
// point that runs a client over any transport, used by Client::connect and by the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "engine/tds/client.h"
#include "engine/tds/protocol.h"
#include "engine/tds/tokens.h"

namespace engine::tds {

inline constexpr std::string_view IO_ERROR_PREFIX = "An error occured during the attempt of performing I/O: ";
inline constexpr std::string_view PROTOCOL_ERROR_PREFIX = "Protocol error: ";
inline constexpr std::string_view TLS_ERROR_PREFIX = "Error forming TLS connection: ";
inline constexpr std::string_view CONNECTION_CLOSED_TEXT = "the server closed the connection";

// The bytes below TDS: a socket (with TLS once started) in the program, a script in tests.
class Transport {
 public:
  virtual ~Transport() = default;
  // Writes all of `bytes`. The error is an I/O error text (no prefix).
  virtual common::Status send(std::string_view bytes) = 0;
  // The next bytes that arrived, never empty. The error is an I/O error text (no prefix),
  // CONNECTION_CLOSED_TEXT when the server closed the connection.
  virtual common::Result<std::string> receive() = 0;
  // Runs the TLS handshake carried in PRELOGIN packets; from then on send and receive
  // carry TLS. The error is a whole client error text.
  virtual common::Status start_tls() = 0;
};

// Integrated authentication, one security token at a time.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The first call gets an empty input and gives the first token; an empty result means
  // there is nothing to send back.
  virtual common::Result<std::string> step(std::string_view server_token) = 0;
};
using AuthenticatorFactory =
    std::function<common::Result<std::unique_ptr<Authenticator>>(const std::string& service_principal_name)>;

// Kerberos through GSSAPI/SPNEGO with the user's default credentials.
AuthenticatorFactory gssapi_authenticator_factory();

struct LoginOutcome {
  std::uint32_t packet_size = DEFAULT_PACKET_SIZE;
  std::uint64_t transaction_descriptor = 0;
};

// The pre-login, TLS and login exchange as a state machine over whole messages.
class LoginFlow {
 public:
  // Send this message, then read the server's whole answer and pass it to on_message.
  struct Exchange {
    PacketType type;
    std::string payload;
  };
  // Run the TLS handshake, then call on_tls_ready.
  struct StartTls {};
  struct Finished {
    LoginOutcome outcome;
  };
  struct Failed {
    std::string error;  // a client error text
  };
  using Action = std::variant<Exchange, StartTls, Finished, Failed>;

  LoginFlow(ClientConfig config, std::string client_host, std::uint32_t client_pid,
            AuthenticatorFactory authenticators);

  Action start();
  Action on_message(std::uint8_t packet_type, std::string_view payload);
  Action on_tls_ready();

 private:
  enum class Stage { Start, Prelogin, Tls, Login, Done };
  Action on_login_response(std::string_view payload);

  ClientConfig config_;
  Login7Fields login_;
  AuthenticatorFactory authenticators_;
  std::unique_ptr<Authenticator> authenticator_;
  Stage stage_ = Stage::Start;
  LoginOutcome outcome_;
};

// Logs in over `transport` and returns the connected client. Used by Client::connect with
// a socket transport and by the tests with a scripted one.
common::Result<std::unique_ptr<Client>> connect_over(std::unique_ptr<Transport> transport, const ClientConfig& config,
                                                     AuthenticatorFactory authenticators);

// The socket transport of Client::connect (owns `fd`).
std::unique_ptr<Transport> make_socket_transport(int fd);

}  // namespace engine::tds
