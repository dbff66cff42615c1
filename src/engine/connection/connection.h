// Opening a logged-in, encrypted connection to SQL Server from the user's server text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/tds/client.h"

namespace engine {

inline constexpr std::uint16_t DEFAULT_SQL_PORT = 1433;
inline constexpr std::string_view LOOPBACK_ADDRESS = "127.0.0.1";
inline constexpr std::string_view MASTER_DATABASE = "master";

struct ConnectionParameters {
  std::string server;
  std::string user;
  std::string password;
  std::string database;
  bool windows_auth = false;
};

struct ServerAddress {
  std::string host;
  std::uint16_t port = DEFAULT_SQL_PORT;
  bool operator==(const ServerAddress&) const = default;
};

// Splits "host[:port]"; total: every text yields a host and a port.
ServerAddress parse_server_address(std::string_view server);

enum class ConnectErrorKind { ConnectFailed, SocketSetupFailed, LoginFailed };
struct ConnectError {
  ConnectErrorKind kind;
  std::string text;  // the whole display text, e.g. "Failed to connect to 127.0.0.1:1433: ..."
};

using ConnectedClient = std::unique_ptr<tds::Client>;

// Resolves, connects (TCP_NODELAY on), runs pre-login, TLS and login. No retries, no time limits.
common::Result<ConnectedClient, ConnectError> connect_to_server(const ConnectionParameters& parameters);

}  // namespace engine
