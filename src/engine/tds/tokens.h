// Token decoding: the tokens of a server response, one at a time from the front of a byte
// buffer, free of I/O. A token still arriving is measured where the last attempt stopped,
// so that a reply costs in proportion to its size however it is cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/tds/client_error.h"
#include "engine/tds/data_types.h"

namespace engine::tds {

// SQL Server's own limit for the columns of a result (a wide table's SELECT *). More would let
// every row of a few bytes cost thousands of column decodes.
inline constexpr std::size_t MAX_RESULT_COLUMNS = 4096;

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
  // A value whose bytes were well-formed but could not be converted.
  std::optional<ClientError> conversion_error;
};
struct DoneToken {
  TokenType token = TokenType::DONE;
  std::uint16_t status = 0;
  std::uint16_t current_command = 0;
  std::uint64_t row_count = 0;
  // Only DONE and DONEPROC without DONE_MORE end a response.
  bool ends_response() const { return token != TokenType::DONEINPROC && (status & DONE_MORE) == 0; }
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
  EnvChangeType type = EnvChangeType::Database;
  std::string new_value;  // UTF-8 for the text types, raw bytes for the others; empty for skipped types
  std::string old_value;
  std::string routing_host;  // Routing and EnhancedRouting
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
  TokenType token = TokenType::ORDER;
};

using Token = std::variant<ColumnsToken, RowToken, DoneToken, MessageToken, EnvChangeToken, LoginAckToken, SspiToken,
                           ReturnStatusToken, ReturnValueToken, SkippedToken>;

// The server error as a client error: "'...' on server ... (code: ...)" of kind Server.
ClientError server_error(const MessageToken& error);
// Its display text ("Token error: ...").
inline std::string token_error_text(const MessageToken& error) { return server_error(error).text(); }

class TokenDecoder {
 public:
  struct Outcome {
    enum class Kind { Decoded, NeedMore, Malformed } kind = Kind::NeedMore;
    Token token;
    std::size_t consumed = 0;      // Decoded: bytes taken from the front of the buffer
    std::size_t total_needed = 0;  // NeedMore: the buffer must hold at least this many bytes
    std::string error;             // Malformed: what is wrong (a protocol error's detail)
  };

  // Decodes the token at the front of `data`. Keeps the column layout of the last
  // COLMETADATA for the rows that follow it. After NeedMore, the next call must pass the
  // same bytes with more after them (or start over with a fresh decoder).
  Outcome decode(std::string_view data);

  const std::vector<ColumnInfo>& columns() const { return columns_; }

 private:
  // How far the token at the front was found well-formed by earlier attempts.
  struct Measure {
    std::size_t offset = 0;  // bytes known so far; 0: not started
    std::size_t next = 0;    // the next column (COLMETADATA) or value (rows, RETURNVALUE)
    std::size_t count = 0;   // columns or values in the token
    std::size_t bitmap_at = 0;
    bool in_plp = false;  // inside a PLP value, after its length and its whole chunks so far
    std::uint64_t plp_bytes = 0;
    TypeInfo return_type;
  };
  // True once all of the token at the front is there; else the outcome says what is needed
  // or wrong.
  bool measure(std::string_view data, Outcome& outcome);
  bool measure_value(std::string_view data, const TypeInfo& info, Outcome& outcome);

  std::vector<ColumnInfo> columns_;
  Measure measure_;
};

}  // namespace engine::tds
