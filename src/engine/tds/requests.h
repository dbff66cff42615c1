// The messages the client sends: PRELOGIN (and the server's PRELOGIN answer), LOGIN7,
// SQL batch and RPC, each with its ALL_HEADERS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/tds/client_error.h"
#include "engine/tds/packet.h"

namespace engine::tds {

// PRELOGIN asking for encryption; no instance name, no MARS.
std::string encode_prelogin();

struct PreloginResponse {
  std::uint8_t encryption = 0;
  std::uint32_t version = 0;
};
// The server's PRELOGIN answer; the error is a protocol error.
ClientResult<PreloginResponse> parse_prelogin_response(std::string_view payload);

struct Login7Fields {
  std::string client_host;
  std::string user;
  std::string password;
  std::string app_name;
  std::string server_name;
  std::string library_name;
  std::string database;
  std::string sspi;  // non-empty: integrated authentication with this first token
  bool integrated = false;
  std::uint32_t packet_size = DEFAULT_PACKET_SIZE;
  std::uint32_t client_pid = 0;
};
// The text fields hold at most login7::MAX_TEXT_FIELD UTF-16 units each; the error (an
// encoding error) names the first field over it. Nothing longer may be encoded.
ClientStatus check_login7_fields(const Login7Fields& fields);
std::string encode_login7(const Login7Fields& fields);
// The password as LOGIN7 carries it: UTF-16LE, each byte nibble-swapped and XORed with 0xA5.
std::string obfuscate_password(std::string_view password);

// ALL_HEADERS with the transaction descriptor header (one outstanding request).
std::string encode_all_headers(std::uint64_t transaction_descriptor);
std::string encode_sql_batch(std::string_view sql, std::uint64_t transaction_descriptor);
// sp_executesql with the statement as its only parameter.
std::string encode_rpc_executesql(std::string_view sql, std::uint64_t transaction_descriptor);

}  // namespace engine::tds
