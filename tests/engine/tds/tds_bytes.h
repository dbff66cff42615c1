// Builders of the bytes on the wire, named after the protocol document, written from the
// document independently of the client's encoders: the client's messages (PRELOGIN, LOGIN7,
// SQLBatch, RPC Request, with their ALL_HEADERS and packet headers), and the server's tokens
// and replies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "engine/tds/wire.h"

namespace tdstest {

// The multi-byte integer builders below write little-endian, low byte first; the packet header in
// `packets` writes its length the other way round.
inline std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// Low 32 bits first, then high 32 bits, which keeps the 8 bytes little-endian.
inline std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v)) + u32(static_cast<std::uint32_t>(v >> 32));
}
inline std::string ucs2(std::string_view utf8) { return common::utf8_to_utf16le(utf8); }
// One length byte counting UTF-16 code units, not bytes: "ab" gives 02 then 61 00 62 00.
inline std::string b_varchar(std::string_view utf8) {
  const std::string text = ucs2(utf8);
  return u8(static_cast<std::uint8_t>(text.size() / 2)) + text;
}
// Same as b_varchar but with a two-byte length, still counted in code units.
inline std::string us_varchar(std::string_view utf8) {
  const std::string text = ucs2(utf8);
  return u16(static_cast<std::uint16_t>(text.size() / 2)) + text;
}

// "01 02 AB" -> bytes.
inline std::string hex(std::string_view text) {
  std::string out;
  // Holds the first nibble of a pending pair; -1 means none is pending.
  int high = -1;
  for (char c : text) {
    int v;
    // Characters that are not hex digits, such as spaces, are skipped. A last nibble left without
    // a partner is dropped.
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline const std::string LATIN1_COLLATION = hex("09 04 D0 00 34");

inline std::string token(engine::tds::TokenType type) { return u8(static_cast<std::uint8_t>(type)); }
inline std::string data_type(engine::tds::DataType type) { return u8(static_cast<std::uint8_t>(type)); }

inline std::string done(std::uint16_t status = 0, std::uint64_t count = 0,
                        engine::tds::TokenType type = engine::tds::TokenType::DONE) {
  // Token byte, u16 status, a u16 0xC1, and the row count as 8 bytes.
  return token(type) + u16(status) + u16(0xC1) + u64(count);
}
inline std::string done_in_proc(std::uint16_t status = engine::tds::DONE_MORE) {
  return done(status, 0, engine::tds::TokenType::DONEINPROC);
}

inline std::string message(bool error, std::int32_t number, std::uint8_t state, std::uint8_t severity,
                           std::string_view text, std::string_view server = "TESTSQL", std::string_view procedure = "",
                           std::int32_t line = 1) {
  // Number and line are cast to unsigned, so negative values go out as their two's-complement
  // bytes. Server and procedure are B_VARCHAR, the text is US_VARCHAR.
  const std::string body = u32(static_cast<std::uint32_t>(number)) + u8(state) + u8(severity) + us_varchar(text) +
                           b_varchar(server) + b_varchar(procedure) + u32(static_cast<std::uint32_t>(line));
  // The u16 length covers the whole body after it, not the token byte.
  return token(error ? engine::tds::TokenType::ERROR : engine::tds::TokenType::INFO) +
         u16(static_cast<std::uint16_t>(body.size())) + body;
}
inline std::string info(std::string_view text) { return message(false, 3211, 1, 0, text); }
inline std::string error(std::int32_t number, std::string_view text, std::uint8_t severity = 16) {
  return message(true, number, 1, severity, text);
}

// ENVCHANGE of a type and its value bytes, as they stand after the type.
inline std::string env_change(engine::tds::EnvChangeType type, std::string_view values) {
  // The token's u16 length counts the type byte plus the value bytes.
  const std::string body = u8(static_cast<std::uint8_t>(type)) + std::string(values);
  return token(engine::tds::TokenType::ENVCHANGE) + u16(static_cast<std::uint16_t>(body.size())) + body;
}
inline std::string packet_size_change_text(std::string_view size) {
  // New value then old value, both as B_VARCHAR text. Taking the size as text lets a test send a
  // value that is not a number.
  return env_change(engine::tds::EnvChangeType::PacketSize, b_varchar(size) + b_varchar("4096"));
}
inline std::string packet_size_change(std::uint32_t size) { return packet_size_change_text(std::to_string(size)); }
// ENVCHANGE of a B_VARBYTE type (transactions): new value, then old value.
inline std::string env_change_bytes(engine::tds::EnvChangeType type, std::string_view new_value,
                                    std::string_view old_value) {
  return env_change(type, u8(static_cast<std::uint8_t>(new_value.size())) + std::string(new_value) +
                              u8(static_cast<std::uint8_t>(old_value.size())) + std::string(old_value));
}
inline std::string routing(std::string_view host, std::uint16_t port) {
  // The routing value carries its own u16 length; the trailing u16(0) follows it as a second,
  // empty value.
  const std::string value = u8(engine::tds::ROUTING_PROTOCOL_TCP) + u16(port) + us_varchar(host);
  return env_change(engine::tds::EnvChangeType::Routing,
                    u16(static_cast<std::uint16_t>(value.size())) + value + u16(0));
}

inline std::string login_ack() {
  const std::string body = u8(1) + hex("74 00 00 04") + b_varchar("Microsoft SQL Server") + hex("10 00 03 E8");
  return token(engine::tds::TokenType::LOGINACK) + u16(static_cast<std::uint16_t>(body.size())) + body;
}
inline std::string sspi(std::string_view data) {
  // Raw bytes behind a u16 byte count, with no text encoding.
  return token(engine::tds::TokenType::SSPI) + u16(static_cast<std::uint16_t>(data.size())) + std::string(data);
}

// COLMETADATA of nvarchar(128) columns.
inline std::string nvarchar_columns(const std::vector<std::string>& names) {
  std::string out = token(engine::tds::TokenType::COLMETADATA) + u16(static_cast<std::uint16_t>(names.size()));
  for (const std::string& name : names) {
    // Per column: user type 0, flags 0x0001, the type byte, a maximum length of 256 bytes (128
    // UTF-16 characters), collation, then the name.
    out += u32(0) + u16(0x0001) + data_type(engine::tds::DataType::NVARCHARTYPE) + u16(256) + LATIN1_COLLATION +
           b_varchar(name);
  }
  return out;
}
inline std::string nvarchar_row(const std::vector<std::string>& values) {
  std::string out = token(engine::tds::TokenType::ROW);
  for (const std::string& value : values) {
    const std::string text = ucs2(value);
    // Each value is a u16 byte count (twice the character count) followed by its UTF-16 bytes.
    out += u16(static_cast<std::uint16_t>(text.size())) + text;
  }
  return out;
}
// A single column whose u16 length is 0xFFFF instead of a byte count.
inline std::string null_nvarchar_row() { return token(engine::tds::TokenType::ROW) + u16(0xFFFF); }

// A PRELOGIN message with the options VERSION, ENCRYPTION, INSTOPT, THREADID, MARS.
inline std::string prelogin(const std::string& version, std::uint8_t encryption, const std::string& thread_id) {
  std::string head;
  std::string data;
  const std::string values[] = {version, u8(encryption), u8(0), thread_id, u8(0)};
  // The head holds 5 options of 5 bytes each plus the 0xFF terminator, so data starts at offset
  // 26. The request then places VERSION at 26, ENCRYPTION at 32, INSTOPT at 33, THREADID at 34 and
  // MARS at 38.
  std::size_t offset = 5 * 5 + 1;
  // The loop index serves as the option token, so the order of `values` fixes which option is
  // which.
  for (std::uint8_t token = 0; token < 5; ++token) {
    head += u8(token);
    // Offsets and lengths in this head are big-endian. The length's high byte is always 0, so each
    // value must stay under 256 bytes.
    head += u8(static_cast<std::uint8_t>(offset >> 8)) + u8(static_cast<std::uint8_t>(offset & 0xFF));
    head += u8(0) + u8(static_cast<std::uint8_t>(values[token].size()));
    data += values[token];
    offset += values[token].size();
  }
  return head + u8(0xFF) + data;
}
// The client's: version 1.0.0.0, encryption on, thread id 0.
inline std::string prelogin_request() { return prelogin(hex("01 00 00 00 00 00"), 1, u32(0)); }
inline std::string prelogin_response(std::uint8_t encryption) {
  return prelogin(hex("10 00 03 E8 00 00"), encryption, "");
}

struct Login7 {
  std::string host_name;
  std::string user_name;
  std::string password;
  std::string server_name;
  std::string database;
  std::string sspi;
  std::uint32_t client_pid = 0;
};
// LOGIN7 as the client fills it: TDS 7.4, packet size 4096, LCID 0x0409, library name
// "OrvandellePelvarisco"; no application name, language, attach file or new password.
inline std::string login7(const Login7& f) {
  using namespace engine::tds::login7;
  const bool integrated = !f.sspi.empty();
  std::string scrambled = ucs2(f.password);
  for (char& c : scrambled) {
    const auto b = static_cast<unsigned char>(c);
    // Swaps the two nibbles of each UTF-16 byte, then XORs with 0xA5. For example 0x12 becomes
    // 0x21, then 0x84.
    c = static_cast<char>(((b << 4) | (b >> 4)) ^ 0xA5);
  }
  std::string body = u32(engine::tds::TDS_VERSION_7_4) + u32(4096) + u32(0) + u32(f.client_pid) + u32(0) +
                     u8(USE_DB_ON | INIT_DB_FATAL | SET_LANG_ON) +
                     u8(INIT_LANG_FATAL | ODBC_ON | (integrated ? INTEGRATED_SECURITY_ON : 0)) + u8(0) + u8(0) +
                     u32(0) + u32(0x0409);
  const std::string texts[] = {
      ucs2(f.host_name), ucs2(f.user_name), scrambled, "", ucs2(f.server_name), "", ucs2("OrvandellePelvarisco"), "",
      ucs2(f.database)};
  // The fixed part before the variable data is 94 bytes. That is the 4-byte total length, 32 bytes
  // of fixed fields, 9 offset/length pairs (36), the 6-byte ClientID, 3 more pairs (12) and
  // cbSSPILong (4).
  constexpr std::size_t DATA_AT = 94;
  std::string data;
  auto field = [&](const std::string& bytes, std::size_t length) {
    // Offsets are counted from the start of the message including its length prefix. They point at
    // where `bytes` will sit, because `data` grows in the same order as the pairs.
    body += u16(static_cast<std::uint16_t>(DATA_AT + data.size())) + u16(static_cast<std::uint16_t>(length));
    data += bytes;
  };
  // Text fields give their length in characters, hence size / 2; the SSPI field below gives it in
  // bytes.
  for (const std::string& text : texts) field(text, text.size() / 2);
  body += std::string(6, '\0');  // ClientID
  field(f.sspi, f.sspi.size());
  field("", 0);    // AtchDBFile
  field("", 0);    // ChangePassword
  body += u32(0);  // cbSSPILong
  // The total length at the front counts its own 4 bytes.
  return u32(static_cast<std::uint32_t>(4 + body.size() + data.size())) + body + data;
}

// ALL_HEADERS holding the transaction descriptor header, one outstanding request.
inline std::string all_headers(std::uint64_t transaction_descriptor) {
  // Total length 22 is the 4-byte total plus one 18-byte header. That header is its own 4-byte
  // length, the 2-byte type, the 8-byte descriptor and a 4-byte outstanding request count.
  return u32(22) + u32(18) + u16(engine::tds::ALL_HEADERS_TRANSACTION_DESCRIPTOR) + u64(transaction_descriptor) +
         u32(1);
}
inline std::string sql_batch(std::string_view sql, std::uint64_t transaction_descriptor = 0) {
  return all_headers(transaction_descriptor) + ucs2(sql);
}
// RPC Request of sp_executesql (ProcID 10) with the statement as one unnamed nvarchar(max)
// input parameter in Latin1_General_CI_AS, sent as one PLP chunk.
inline std::string rpc_executesql(std::string_view sql, std::uint64_t transaction_descriptor = 0) {
  const std::string text = ucs2(sql);
  // A u16 0xFFFF, ProcID 10, option flags 0, then the parameter: empty name, status 0, type, the
  // u16 0xFFFF maximum length, and collation. After those come the 8-byte total length, one chunk
  // with a u32 length, and a u32 0 terminator. An empty statement sends no chunk, only the
  // terminator.
  return all_headers(transaction_descriptor) + u16(0xFFFF) + u16(10) + u16(0) + u8(0) + u8(0) +
         u8(static_cast<std::uint8_t>(engine::tds::DataType::NVARCHARTYPE)) + u16(0xFFFF) + LATIN1_COLLATION +
         u64(text.size()) + (text.empty() ? "" : u32(static_cast<std::uint32_t>(text.size())) + text) + u32(0);
}

// A message in packets of at most `packet_size` bytes: type, status (end of message on the
// last), length, SPID 0, packet id from 1, window 0.
inline std::string packets(engine::tds::PacketType type, std::string_view payload, std::size_t packet_size = 4096) {
  std::string out;
  std::size_t at = 0;
  std::uint8_t id = 1;
  // The do/while makes an empty payload still produce one packet: length 8, marked last.
  do {
    // Each packet carries up to packet_size - 8 payload bytes, since the header takes 8.
    const std::size_t n = std::min(packet_size - 8, payload.size() - at);
    const bool last = at + n == payload.size();
    // The header length includes the 8 header bytes and is big-endian. A full 4096-byte packet
    // writes 10 00.
    out += u8(static_cast<std::uint8_t>(type)) + u8(last ? 1 : 0) + u8(static_cast<std::uint8_t>((n + 8) >> 8)) +
           u8(static_cast<std::uint8_t>((n + 8) & 0xFF)) + u16(0) + u8(id++) + u8(0);
    out += payload.substr(at, n);
    at += n;
  } while (at < payload.size());
  return out;
}

inline std::string reply(std::string_view tokens, std::uint32_t packet_size = 4096) {
  return packets(engine::tds::PacketType::TabularResult, tokens, packet_size);
}

}  // namespace tdstest
