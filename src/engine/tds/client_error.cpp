#include "engine/tds/client_error.h"

namespace engine::tds {

std::string ClientError::text() const {
  switch (kind) {
    case Kind::Io:
      return "An error occured during the attempt of performing I/O: " + detail;
    case Kind::Protocol:
      return "Protocol error: " + detail;
    case Kind::Encoding:
      return "Encoding error: " + detail;
    case Kind::Utf8:
      return "UTF-8 error";
    case Kind::Utf16:
      return "UTF-16 error";
    case Kind::IntegerParsing:
      return "Error parsing an integer: " + detail;
    case Kind::Server:
      return "Token error: " + detail;
    case Kind::Tls:
      return "Error forming TLS connection: " + detail;
    case Kind::Routing:
      return "Server requested a connection to an alternative address: `" + detail + "`";
    case Kind::Authentication:
      break;
  }
  return detail;
}

}  // namespace engine::tds
