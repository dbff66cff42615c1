// A SQL Server client speaking TDS 7.4 over an already connected TCP socket.
// Blocking; one request at a time. The connection is TLS-encrypted from the
// pre-login on (login included) and closed without a logout when the Client is destroyed, or
// at once when a failure leaves it unusable (every later call then fails with that text).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "engine/tds/value.h"

namespace engine::tds {

// How the login authenticates.
struct SqlLogin {
  std::string user;
  std::string password;
};
struct IntegratedLogin {};  // GSSAPI/SPNEGO with the user's default credentials

struct ClientConfig {
  std::string host;  // as written in the connection address (used for the SPN and the login record)
  std::uint16_t port = 1433;
  std::string database;
  std::variant<SqlLogin, IntegratedLogin> authentication;
};

class Client {
 public:
  // Takes ownership of the connected socket `fd` (closed on failure too) and runs
  // pre-login (encryption required), the TLS handshake and the login.
  // Errors are client error texts such as "Token error: ...", "Protocol error: ...",
  // "An error occured during the attempt of performing I/O: ...".
  static common::Result<std::unique_ptr<Client>> connect(int fd, const ClientConfig& config);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Discards whatever is left of the previous response, sends `sql` as a SQL batch and
  // reads up to the first result-set description (or the end of the response).
  // Fails when sending fails or when the response raised an error before any result set.
  common::Status simple_query(const std::string& sql);
  // The same, sent as an RPC of sp_executesql without parameters.
  common::Status parameterised_query(const std::string& sql);

  // The next result-set description or row of the current response; nullopt at its end.
  // An error the server raised that was not reported yet ends the stream as a failure
  // carrying the first such error. Informational messages are consumed silently.
  common::Result<std::optional<ResultItem>> next_item();

  // Ends the connection over a reply that passes what the caller accepts (rows without end):
  // the socket is closed and every later call fails with "Protocol error: {detail}", the text
  // returned here.
  std::string abandon(std::string detail);

  class Impl;
  // For the client's own login driver, which builds the Impl.
  static std::unique_ptr<Client> wrap(std::unique_ptr<Impl> impl);

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::tds
