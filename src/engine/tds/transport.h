// The bytes below TDS: a socket (with TLS once started) in the program, a script in tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/tds/client_error.h"

namespace engine::tds {

inline constexpr std::string_view CONNECTION_CLOSED_TEXT = "the server closed the connection";

// Every call fails with the client error the user is to read: an I/O error (with
// CONNECTION_CLOSED_TEXT when the server closed the connection), or a TLS error, the same
// whichever call meets it.
class Transport {
 public:
  virtual ~Transport() = default;
  // Writes all of `bytes`.
  virtual ClientStatus send(std::string_view bytes) = 0;
  // The next bytes that arrived, never empty.
  virtual ClientResult<std::string> receive() = 0;
  // Runs the TLS handshake carried in PRELOGIN packets; from then on send and receive
  // carry TLS.
  virtual ClientStatus start_tls() = 0;
  // Whether bytes from the server have arrived that nobody has read yet, found without
  // waiting: the stray bytes of a server that speaks without being asked.
  virtual ClientResult<bool> has_unread_bytes() = 0;
};

// The socket transport of Client::connect (owns `fd`).
std::unique_ptr<Transport> make_socket_transport(int fd);

}  // namespace engine::tds
