// A SQL Server client speaking TDS 7.4 over an already connected TCP socket.
// Blocking; one request at a time. The connection is TLS-encrypted from the
// pre-login on (login included) and closed without a logout when the Client is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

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

// One column of a result set.
struct Column {
  std::string name;
  std::uint8_t type = 0;  // the TDS type byte
};
struct ColumnsDescription {
  std::vector<Column> columns;
};

// One decoded value. Texts are UTF-8; everything else is kept in a form that can be shown.
class Value {
 public:
  enum class Kind { Null, Integer, Float, Bit, Text, Binary, Decimal, DateTime, Guid, Other };

  Value() = default;
  static Value null() { return Value(); }
  static Value integer(std::int64_t v, int byte_width);
  static Value floating(double v);
  static Value real(float v);  // a 4-byte float, shown with its own shortest digits
  static Value bit(bool v);
  static Value text(std::string utf8);
  static Value binary(std::string bytes);
  static Value other(Kind kind, std::string shown);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  // The text of a character-typed value; absent for NULL and for every non-text type.
  std::optional<std::string> as_text() const;
  // The value of an `int` (4-byte integer) column; absent for NULL and for every other type.
  std::optional<std::int32_t> as_int32() const;
  // A display form of any value (for tools and tests).
  std::string to_display() const;

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  int byte_width_ = 0;
  double floating_ = 0;
  std::string bytes_;
};

struct Row {
  std::vector<Value> values;
};

using ResultItem = std::variant<ColumnsDescription, Row>;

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

  class Impl;
  // For the client's own login driver, which builds the Impl.
  static std::unique_ptr<Client> wrap(std::unique_ptr<Impl> impl);

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::tds
