#include "engine/connection/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/system/os_error.h"

namespace engine {

namespace {

// "+"? then one or more ASCII digits, at most 65535; anything else is not a port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct OpenedSocket {
  int fd = -1;
  std::string error;  // I/O error text when fd < 0
};

// The outcome (0 or an errno value) of a connection attempt under way on `fd`.
int wait_for_connect(int fd) {
  pollfd watched{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

OpenedSocket connect_to_address(const sockaddr* address, socklen_t length, int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, platform::os_error_text(errno)};
  int error = ::connect(fd, address, length) == 0 ? 0 : errno;
  // A signal does not stop the connection attempt, and calling connect again is not the way
  // to wait for it (it may fail with EALREADY): wait until the socket is writable, then ask
  // how the attempt ended.
  if (error == EINTR) error = wait_for_connect(fd);
  if (error != 0) {
    ::close(fd);
    return {-1, platform::os_error_text(error)};
  }
  return {fd, {}};
}

// An IP address and port connect directly; any other host goes through the resolver and
// each address it gives is tried in order, the last failure being the result.
OpenedSocket open_tcp(const std::string& host, std::uint16_t port) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return connect_to_address(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, AF_INET);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return {-1, platform::os_error_text(errno)};
    return {-1, std::string(gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  OpenedSocket last{-1, "could not resolve to any address"};
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    last = connect_to_address(a->ai_addr, a->ai_addrlen, a->ai_family);
    if (last.fd >= 0) return last;
  }
  return last;
}

}  // namespace

ServerAddress parse_server_address(std::string_view server) {
  ServerAddress address;
  const std::size_t colon = server.find(':');
  if (colon != std::string_view::npos) {
    address.host = std::string(server.substr(0, colon));
    address.port = parse_port(server.substr(colon + 1)).value_or(DEFAULT_SQL_PORT);
    return address;
  }
  address.port = DEFAULT_SQL_PORT;
  if (server == "." || server == "(local)" || common::ascii_iequals(server, "localhost")) {
    address.host = std::string(LOOPBACK_ADDRESS);
  } else {
    address.host = std::string(server);
  }
  return address;
}

common::Result<ConnectedClient, ConnectError> connect_to_server(const ConnectionParameters& parameters) {
  const ServerAddress address = parse_server_address(parameters.server);
  tds::ClientConfig config;
  // The connection address writes the host "." as "localhost".
  config.host = address.host == "." ? "localhost" : address.host;
  config.port = address.port;
  config.database = parameters.database;
  if (parameters.windows_auth) {
    config.authentication = tds::IntegratedLogin{};
  } else {
    config.authentication = tds::SqlLogin{parameters.user, parameters.password};
  }

  OpenedSocket socket = open_tcp(config.host, config.port);
  if (socket.fd < 0) {
    return common::fail_with(ConnectError{
        ConnectErrorKind::ConnectFailed,
        "Failed to connect to " + address.host + ":" + std::to_string(address.port) + ": " + socket.error});
  }
  const int on = 1;
  if (::setsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    const int error = errno;
    ::close(socket.fd);
    return common::fail_with(ConnectError{ConnectErrorKind::SocketSetupFailed, platform::os_error_text(error)});
  }
  common::Result<std::unique_ptr<tds::Client>> client = tds::Client::connect(socket.fd, config);
  if (!client) {
    return common::fail_with(
        ConnectError{ConnectErrorKind::LoginFailed, "SQL Server login handshake error: " + client.error()});
  }
  return std::move(client.value());
}

}  // namespace engine
