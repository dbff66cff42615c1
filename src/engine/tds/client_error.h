// The client's errors as values: a kind and its detail. The display text, with the fixed
// opening of its kind ("Protocol error: ...", "Token error: ..."), is made once, where an
// error leaves the client.
#pragma once

#include <string>

#include "common/result.h"

namespace engine::tds {

struct ClientError {
  enum class Kind {
    Io,              // "An error occured during the attempt of performing I/O: {}"
    Protocol,        // "Protocol error: {}"
    Encoding,        // "Encoding error: {}"
    Utf8,            // "UTF-8 error" (no detail)
    Utf16,           // "UTF-16 error" (no detail)
    IntegerParsing,  // "Error parsing an integer: {}"
    Server,          // "Token error: {}"
    Tls,             // "Error forming TLS connection: {}"
    Routing,         // "Server requested a connection to an alternative address: `{}`"
    Authentication,  // the authenticator's own text
  };
  Kind kind = Kind::Protocol;
  std::string detail;

  std::string text() const;
  bool operator==(const ClientError&) const = default;
};

inline common::Failure<ClientError> fail(ClientError::Kind kind, std::string detail = {}) {
  return {ClientError{kind, std::move(detail)}};
}
inline common::Failure<ClientError> protocol_failure(std::string detail) {
  return fail(ClientError::Kind::Protocol, std::move(detail));
}
inline common::Failure<ClientError> io_failure(std::string detail) {
  return fail(ClientError::Kind::Io, std::move(detail));
}

template <class T>
using ClientResult = common::Result<T, ClientError>;
using ClientStatus = common::Result<void, ClientError>;

// The public form of a result: the error as its display text.
template <class T>
common::Result<T> with_text(ClientResult<T> result) {
  if (!result) return common::fail(result.error().text());
  return std::move(result).value();
}
inline common::Status with_text(const ClientStatus& status) {
  if (!status) return common::fail(status.error().text());
  return {};
}

}  // namespace engine::tds
