// Builders of server bytes for the client tests: tokens and whole reply messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "engine/tds/packet.h"

namespace tdstest {

inline std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
inline std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v)) + u32(static_cast<std::uint32_t>(v >> 32));
}
inline std::string ucs2(std::string_view utf8) { return common::utf8_to_utf16le(utf8); }
inline std::string b_varchar(std::string_view utf8) {
  const std::string text = ucs2(utf8);
  return u8(static_cast<std::uint8_t>(text.size() / 2)) + text;
}
inline std::string us_varchar(std::string_view utf8) {
  const std::string text = ucs2(utf8);
  return u16(static_cast<std::uint16_t>(text.size() / 2)) + text;
}

// "01 02 AB" -> bytes.
inline std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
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

inline std::string done(std::uint16_t status = 0, std::uint64_t count = 0, std::uint8_t token = 0xFD) {
  return u8(token) + u16(status) + u16(0xC1) + u64(count);
}
inline std::string done_in_proc(std::uint16_t status = 0x01) { return done(status, 0, 0xFF); }

inline std::string message(bool error, std::int32_t number, std::uint8_t state, std::uint8_t severity,
                           std::string_view text, std::string_view server = "TESTSQL", std::string_view procedure = "",
                           std::int32_t line = 1) {
  const std::string body = u32(static_cast<std::uint32_t>(number)) + u8(state) + u8(severity) + us_varchar(text) +
                           b_varchar(server) + b_varchar(procedure) + u32(static_cast<std::uint32_t>(line));
  return u8(error ? 0xAA : 0xAB) + u16(static_cast<std::uint16_t>(body.size())) + body;
}
inline std::string info(std::string_view text) { return message(false, 3211, 1, 0, text); }
inline std::string error(std::int32_t number, std::string_view text, std::uint8_t severity = 16) {
  return message(true, number, 1, severity, text);
}

inline std::string env_change_text(std::uint8_t type, std::string_view new_value, std::string_view old_value) {
  const std::string body = u8(type) + b_varchar(new_value) + b_varchar(old_value);
  return u8(0xE3) + u16(static_cast<std::uint16_t>(body.size())) + body;
}
inline std::string packet_size_change(std::uint32_t size) { return env_change_text(4, std::to_string(size), "4096"); }
inline std::string packet_size_change_text(std::string_view size) { return env_change_text(4, size, "4096"); }
inline std::string routing(std::string_view host, std::uint16_t port) {
  const std::string value = u8(0) + u16(port) + us_varchar(host);
  const std::string body = u8(20) + u16(static_cast<std::uint16_t>(value.size())) + value + u16(0);
  return u8(0xE3) + u16(static_cast<std::uint16_t>(body.size())) + body;
}

inline std::string login_ack() {
  const std::string body = u8(1) + hex("74 00 00 04") + b_varchar("Microsoft SQL Server") + hex("10 00 03 E8");
  return u8(0xAD) + u16(static_cast<std::uint16_t>(body.size())) + body;
}
inline std::string sspi(std::string_view data) {
  return u8(0xED) + u16(static_cast<std::uint16_t>(data.size())) + std::string(data);
}

// COLMETADATA of nvarchar(128) columns.
inline std::string nvarchar_columns(const std::vector<std::string>& names) {
  std::string out = u8(0x81) + u16(static_cast<std::uint16_t>(names.size()));
  for (const std::string& name : names) {
    out += u32(0) + u16(0x0001) + u8(0xE7) + u16(256) + LATIN1_COLLATION + b_varchar(name);
  }
  return out;
}
inline std::string nvarchar_row(const std::vector<std::string>& values) {
  std::string out = u8(0xD1);
  for (const std::string& value : values) {
    const std::string text = ucs2(value);
    out += u16(static_cast<std::uint16_t>(text.size())) + text;
  }
  return out;
}
inline std::string null_nvarchar_row() { return u8(0xD1) + u16(0xFFFF); }

inline std::string prelogin_response(std::uint8_t encryption) {
  // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator.
  std::string head;
  std::string data;
  const std::string values[] = {hex("10 00 03 E8 00 00"), u8(encryption), u8(0), "", u8(0)};
  const std::uint8_t tokens[] = {0, 1, 2, 3, 4};
  std::size_t offset = 5 * 5 + 1;
  for (int i = 0; i < 5; ++i) {
    head += u8(tokens[i]);
    head += u8(static_cast<std::uint8_t>(offset >> 8)) + u8(static_cast<std::uint8_t>(offset & 0xFF));
    head += u8(0) + u8(static_cast<std::uint8_t>(values[i].size()));
    data += values[i];
    offset += values[i].size();
  }
  return head + u8(0xFF) + data;
}

inline std::string reply(std::string_view tokens, std::uint32_t packet_size = 4096) {
  return engine::tds::frame_message(engine::tds::PacketType::TabularResult, tokens, packet_size);
}

}  // namespace tdstest
