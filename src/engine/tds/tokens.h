// The token-stream decoder of server responses, free of I/O: it decodes one token at a time
// from the front of a byte buffer and says when it needs more bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/tds/client.h"
#include "engine/tds/collation.h"

namespace engine::tds {

enum TokenType : std::uint8_t {
  TOKEN_RETURNSTATUS = 0x79,
  TOKEN_COLMETADATA = 0x81,
  TOKEN_TABNAME = 0xA4,
  TOKEN_COLINFO = 0xA5,
  TOKEN_ORDER = 0xA9,
  TOKEN_ERROR = 0xAA,
  TOKEN_INFO = 0xAB,
  TOKEN_RETURNVALUE = 0xAC,
  TOKEN_LOGINACK = 0xAD,
  TOKEN_FEATUREEXTACK = 0xAE,
  TOKEN_ROW = 0xD1,
  TOKEN_NBCROW = 0xD2,
  TOKEN_ENVCHANGE = 0xE3,
  TOKEN_SESSIONSTATE = 0xE4,
  TOKEN_SSPI = 0xED,
  TOKEN_FEDAUTHINFO = 0xEE,
  TOKEN_DONE = 0xFD,
  TOKEN_DONEPROC = 0xFE,
  TOKEN_DONEINPROC = 0xFF,
};

inline constexpr std::uint16_t DONE_MORE = 0x0001;
inline constexpr std::uint16_t DONE_ERROR = 0x0002;
inline constexpr std::uint16_t DONE_COUNT = 0x0010;

// How a column's values are laid out on the wire.
struct TypeInfo {
  std::uint8_t type = 0;
  std::uint32_t max_length = 0;  // fixed size, or the declared maximum of a variable type
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  bool plp = false;  // partially length-prefixed (the MAX types, xml, udt)
  std::optional<Collation> collation;
};

struct ColumnInfo {
  TypeInfo type;
  std::uint16_t flags = 0;
  std::string name;
};

struct ColumnsToken {
  std::vector<ColumnInfo> columns;
};
struct RowToken {
  std::vector<Value> values;
  // A value whose bytes were well-formed but could not be converted (a client error text).
  std::optional<std::string> conversion_error;
};
struct DoneToken {
  std::uint8_t token = TOKEN_DONE;
  std::uint16_t status = 0;
  std::uint16_t current_command = 0;
  std::uint64_t row_count = 0;
  // Only DONE and DONEPROC without DONE_MORE end a response.
  bool ends_response() const { return token != TOKEN_DONEINPROC && (status & DONE_MORE) == 0; }
};
struct MessageToken {
  bool is_error = false;
  std::int32_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t severity = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::int32_t line = 0;
};
struct EnvChangeToken {
  std::uint8_t type = 0;
  std::string new_value;  // UTF-8 for the text types, raw bytes for the others
  std::string old_value;
  std::string routing_host;  // types 20 and 21
  std::uint16_t routing_port = 0;
};
struct LoginAckToken {
  std::uint8_t interface = 0;
  std::uint32_t tds_version = 0;
  std::string program_name;
  std::uint32_t program_version = 0;
};
struct SspiToken {
  std::string data;
};
struct ReturnStatusToken {
  std::int32_t value = 0;
};
struct ReturnValueToken {
  std::uint16_t ordinal = 0;
  std::string name;
  Value value;
};
// ORDER, FEATUREEXTACK, TABNAME, COLINFO, SESSIONSTATE, FEDAUTHINFO: read and skipped.
struct SkippedToken {
  std::uint8_t token = 0;
};

using Token = std::variant<ColumnsToken, RowToken, DoneToken, MessageToken, EnvChangeToken, LoginAckToken, SspiToken,
                           ReturnStatusToken, ReturnValueToken, SkippedToken>;

// The client error text of a server error: "Token error: '...' on server ... (code: ...)".
std::string token_error_text(const MessageToken& error);

class TokenDecoder {
 public:
  struct Outcome {
    enum class Kind { Decoded, NeedMore, Malformed } kind = Kind::NeedMore;
    Token token;
    std::size_t consumed = 0;      // Decoded: bytes taken from the front of the buffer
    std::size_t total_needed = 0;  // NeedMore: the buffer must hold at least this many bytes
    std::string error;             // Malformed: protocol error text without the prefix
  };

  // Decodes the token at the front of `data`. Keeps the column layout of the last
  // COLMETADATA for the rows that follow it.
  Outcome decode(std::string_view data);

  const std::vector<ColumnInfo>& columns() const { return columns_; }

 private:
  std::vector<ColumnInfo> columns_;
};

}  // namespace engine::tds
