/*
 * Builds the payloads of the client's requests and parses the server's PRELOGIN answer; these
 * functions return bare payloads, and packet framing happens elsewhere. The put_* helpers append
 * little-endian integers, or big-endian ones for PRELOGIN. The set_* helpers overwrite bytes that
 * were reserved earlier, which lets LOGIN7 fill its fixed part once the offsets of its variable
 * data are known. encode_sql_batch and encode_rpc_executesql both start from encode_all_headers.
 * check_login7_fields is meant to run before encode_login7, which stores character counts and
 * offsets in 16 bits.
 */
#include "engine/tds/requests.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "engine/tds/byte_reader.h"

namespace engine::tds {

namespace {

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// PRELOGIN option offsets and lengths are big-endian, unlike the rest of TDS.
void put_u16be(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites two bytes at `at`, so the caller must have reserved them, as encode_login7 does with
// its zero-filled fixed part.
void set_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string encode_prelogin() {
  // Options: VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, then the terminator.
  struct Option {
    PreloginOption token;
    std::string data;
  };
  std::string version;
  put_u8(version, 0x01);  // client version 1.0.0, sub-build 0
  put_u8(version, 0x00);
  put_u16(version, 0);
  put_u16(version, 0);
  std::string thread_id;
  put_u32(thread_id, 0);
  const Option options[] = {
      {PreloginOption::Version, version},
      {PreloginOption::Encryption, std::string(1, static_cast<char>(Encryption::On))},
      {PreloginOption::InstOpt, std::string(1, '\0')},
      {PreloginOption::ThreadId, thread_id},
      {PreloginOption::Mars, std::string(1, '\0')},
  };
  std::string head;
  std::string data;
  // Each option header is 5 bytes (token, offset, length) and the terminator is 1 byte, so 5*5+1 =
  // 26 and the data starts at 26. Offsets count from the payload start: VERSION gets 26 (length
  // 6), ENCRYPTION 32, INSTOPT 33, THREADID 34 and MARS 38, for 39 bytes in all.
  const std::size_t head_size = std::size(options) * 5 + 1;
  for (const Option& option : options) {
    put_u8(head, static_cast<std::uint8_t>(option.token));
    put_u16be(head, static_cast<std::uint16_t>(head_size + data.size()));
    put_u16be(head, static_cast<std::uint16_t>(option.data.size()));
    data += option.data;
  }
  put_u8(head, static_cast<std::uint8_t>(PreloginOption::Terminator));
  return head + data;
}

ClientResult<PreloginResponse> parse_prelogin_response(std::string_view payload) {
  PreloginResponse response;
  bool has_encryption = false;
  ByteReader reader(payload);
  for (;;) {
    const auto token = static_cast<PreloginOption>(reader.u8());
    // ok() is checked after each group of reads rather than after each read, so a short payload
    // gives the same truncation error wherever it stops.
    if (!reader.ok()) return protocol_failure("truncated pre-login response");
    if (token == PreloginOption::Terminator) break;
    const std::size_t offset = reader.u16be();
    const std::size_t length = reader.u16be();
    if (!reader.ok()) return protocol_failure("truncated pre-login response");
    // The offset is checked first and the length is then compared with what is left after it, so
    // no sum can wrap.
    if (offset > payload.size() || length > payload.size() - offset) {
      return protocol_failure("pre-login option " + std::to_string(static_cast<int>(token)) +
                              " lies outside the message");
    }
    ByteReader option(payload.substr(offset, length));
    // A VERSION option shorter than 4 bytes is ignored, and options with other tokens are skipped.
    // A repeated ENCRYPTION option overwrites the earlier one.
    if (token == PreloginOption::Version && length >= 4) {
      response.version = option.u32();
    } else if (token == PreloginOption::Encryption) {
      if (length != 1) return protocol_failure("pre-login encryption option of length " + std::to_string(length));
      response.encryption = option.u8();
      has_encryption = true;
    }
  }
  // Only ENCRYPTION is mandatory; a missing VERSION leaves version at 0.
  if (!has_encryption) return protocol_failure("pre-login response without an encryption option");
  return response;
}

std::string obfuscate_password(std::string_view password) {
  std::string bytes = common::utf8_to_utf16le(password);
  for (char& c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The nibbles are swapped, then the byte is XORed. For example, 'A' in UTF-16LE is 41 00;
    // swapping gives 14 00, and the XOR gives B1 A5.
    c = static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
  }
  return bytes;
}

ClientStatus check_login7_fields(const Login7Fields& fields) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"the client's host name", &fields.client_host},
      {"the login", &fields.user},
      {"the password", &fields.password},
      {"the application name", &fields.app_name},
      {"the server name", &fields.server_name},
      {"the library name", &fields.library_name},
      {"the database name", &fields.database},
  };
  for (const auto& [name, text] : texts) {
    // Half the byte count is the number of UTF-16 units, so a character outside the BMP counts as
    // two toward the limit.
    if (common::utf8_to_utf16le(*text).size() / 2 > login7::MAX_TEXT_FIELD) {
      return fail(ClientError::Kind::Encoding, std::string(name) + " is longer than the " +
                                                   std::to_string(login7::MAX_TEXT_FIELD) +
                                                   " characters a login record allows");
    }
  }
  return {};
}

std::string encode_login7(const Login7Fields& fields) {
  // There are 36 bytes of fixed values, then twelve 4-byte offset/length pairs and the 6-byte
  // client ID, then the 4-byte long SSPI length at 90: 36 + 48 + 6 + 4 = 94.
  constexpr std::size_t FIXED_SIZE = 94;
  std::string out(FIXED_SIZE, '\0');
  set_u32(out, 4, TDS_VERSION_7_4);
  set_u32(out, 8, fields.packet_size);
  set_u32(out, 12, 0);  // client program version
  set_u32(out, 16, fields.client_pid);
  set_u32(out, 20, 0);  // connection id
  out[24] = static_cast<char>(login7::USE_DB_ON | login7::INIT_DB_FATAL | login7::SET_LANG_ON);
  // ODBC_ON: ANSI defaults, no implicit transactions.
  out[25] = static_cast<char>(login7::INIT_LANG_FATAL | login7::ODBC_ON |
                              (fields.integrated ? login7::INTEGRATED_SECURITY_ON : 0));
  out[26] = 0;               // type flags: default SQL, read-write
  out[27] = 0;               // option flags 3: no feature extension
  set_u32(out, 28, 0);       // client time zone
  set_u32(out, 32, 0x0409);  // client LCID

  std::string data;
  std::size_t field_at = 36;
  auto add_text = [&](std::string_view utf16, std::size_t characters) {
    // Offsets count from the start of the record, so the first text lands at 94. A 2-character
    // host name takes bytes 94..97, and the next field's offset is 98. Text lengths are in UTF-16
    // characters, not bytes.
    set_u16(out, field_at, static_cast<std::uint16_t>(FIXED_SIZE + data.size()));
    set_u16(out, field_at + 2, static_cast<std::uint16_t>(characters));
    data += utf16;
    field_at += 4;
  };
  auto add_string = [&](std::string_view text) {
    const std::string utf16 = common::utf8_to_utf16le(text);
    add_text(utf16, utf16.size() / 2);
  };
  add_string(fields.client_host);
  // With integrated security, the login and password pairs are still written with length 0, so
  // every later pair keeps its position.
  if (fields.integrated) {
    add_string("");
    add_string("");
  } else {
    add_string(fields.user);
    const std::string password = obfuscate_password(fields.password);
    add_text(password, password.size() / 2);
  }
  add_string(fields.app_name);
  add_string(fields.server_name);
  add_string("");  // extension (unused)
  add_string(fields.library_name);
  add_string("");  // language
  add_string(fields.database);
  // ClientID (6 bytes) stays zero; field_at now points at ibSSPI.
  field_at += 6;
  set_u16(out, field_at, static_cast<std::uint16_t>(FIXED_SIZE + data.size()));
  // Unlike the text fields, the SSPI length is in bytes. A token of 0xFFFF bytes or more is
  // recorded as 0xFFFF here, and its full size goes into the 32-bit field at 90.
  set_u16(out, field_at + 2, static_cast<std::uint16_t>(std::min<std::size_t>(fields.sspi.size(), 0xFFFF)));
  data += fields.sspi;
  field_at += 4;
  add_string("");  // attach DB file
  add_string("");  // change password
  // field_at is 90 here, the last four bytes of the fixed part.
  set_u32(out, field_at, fields.sspi.size() >= 0xFFFF ? static_cast<std::uint32_t>(fields.sspi.size()) : 0);
  out += data;
  // The total length is written last because it depends on all the variable data.
  set_u32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

std::string encode_all_headers(std::uint64_t transaction_descriptor) {
  std::string out;
  // 22 is the 4-byte total plus the 18-byte header, and 18 = 4 (its own length) + 2 (type) + 8
  // (descriptor) + 4 (outstanding requests).
  put_u32(out, 22);  // total length
  put_u32(out, 18);  // header length
  put_u16(out, ALL_HEADERS_TRANSACTION_DESCRIPTOR);
  put_u64(out, transaction_descriptor);
  put_u32(out, 1);  // outstanding requests
  return out;
}

std::string encode_sql_batch(std::string_view sql, std::uint64_t transaction_descriptor) {
  // The batch text follows the headers as UTF-16LE with no length and no terminator; the message's
  // end marks its end.
  return encode_all_headers(transaction_descriptor) + common::utf8_to_utf16le(sql);
}

std::string encode_rpc_executesql(std::string_view sql, std::uint64_t transaction_descriptor) {
  std::string out = encode_all_headers(transaction_descriptor);
  put_u16(out, PROC_ID_SWITCH);  // a procedure id follows instead of a name
  put_u16(out, SP_EXECUTESQL);
  put_u16(out, 0);  // option flags
  // The statement: unnamed, input, nvarchar(max) sent as PLP.
  put_u8(out, 0);
  put_u8(out, 0);
  put_u8(out, static_cast<std::uint8_t>(DataType::NVARCHARTYPE));
  put_u16(out, USHORT_NULL_LENGTH);
  out += LATIN1_GENERAL_CI_AS;
  const std::string text = common::utf8_to_utf16le(sql);
  // The PLP body is the total byte length, one chunk with its own length, then the terminator.
  // "SELECT 1" is 16 bytes, so the total is 16 with one chunk of 16. An empty statement gets a
  // total of 0 and only the terminator.
  put_u64(out, text.size());
  if (!text.empty()) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  }
  put_u32(out, PLP_TERMINATOR);
  return out;
}

}  // namespace engine::tds
