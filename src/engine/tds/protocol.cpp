/*
 * Encodes and decodes the client's wire formats: little-endian integers read through ByteReader,
 * UTF-8 and UTF-16LE conversion, packet framing and reassembly, the PRELOGIN message and its
 * answer, the LOGIN7 record, and request payloads for SQL batches and sp_executesql calls.
 * ByteReader signals a short buffer by throwing NeedMoreData, which the pre-login parser turns
 * into an error. Outgoing text is converted to UTF-16LE by utf8_to_utf16le. Text read back goes
 * through the lossy decoder, so malformed input still yields a string.
 */
#include "engine/tds/protocol.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace engine::tds {

namespace {

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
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
// set_u16 and set_u32 overwrite bytes that already exist. They fill the fixed LOGIN7 part after it
// has been sized.
void set_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Decodes UTF-16LE; `lossy` replaces what strict decoding refuses.
std::optional<std::string> decode_utf16(std::string_view bytes, bool lossy) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // A high surrogate followed by a low one combines into a single code point; for example, D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate of either kind fails
    // strict decoding, or becomes U+FFFD in lossy mode.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      common::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      common::append_utf8(out, 0xFFFD);
    } else {
      common::append_utf8(out, u);
    }
  }
  // A trailing odd byte cannot form a unit, so it is handled the same way as a lone surrogate.
  if (bytes.size() % 2 != 0) {
    if (!lossy) return std::nullopt;
    common::append_utf8(out, 0xFFFD);
  }
  return out;
}

}  // namespace

void ByteReader::require(std::size_t count) const {
  // The check compares count with the bytes left instead of adding it to position_, so a huge
  // count cannot overflow. The thrown value is the total size the data would need to reach:
  // position plus count.
  if (count > data_.size() - position_) throw NeedMoreData{position_ + count};
}

std::uint8_t ByteReader::u8() {
  require(1);
  return static_cast<unsigned char>(data_[position_++]);
}

std::uint16_t ByteReader::u16() {
  require(2);
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + position_);
  position_ += 2;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint16_t ByteReader::u16be() {
  require(2);
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + position_);
  position_ += 2;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t ByteReader::u32() {
  require(4);
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + position_);
  position_ += 4;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Two little-endian halves are read, the low word first.
std::uint64_t ByteReader::u64() {
  const std::uint64_t low = u32();
  const std::uint64_t high = u32();
  return low | (high << 32);
}

std::string_view ByteReader::bytes(std::size_t count) {
  require(count);
  std::string_view out = data_.substr(position_, count);
  position_ += count;
  return out;
}

// The length prefix counts UTF-16 units, so the byte count is twice the prefix: a prefix of 3
// reads 6 bytes. us_varchar differs only in having a two-byte prefix.
std::string ByteReader::b_varchar() {
  const std::size_t chars = u8();
  return utf16le_to_utf8_lossy(bytes(chars * 2));
}

std::string ByteReader::us_varchar() {
  const std::size_t chars = u16();
  return utf16le_to_utf8_lossy(bytes(chars * 2));
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) { return decode_utf16(bytes, false); }

// Lossy decoding never returns nullopt, so the dereference always finds a value.
std::string utf16le_to_utf8_lossy(std::string_view bytes) { return *decode_utf16(bytes, true); }

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put_unit = [&](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  std::size_t i = 0;
  // Each lead byte sets how many continuation bytes follow and the smallest code point that length
  // may encode, so overlong forms are refused; for example, C3 A9 decodes as (0x03 << 6) | 0x29 =
  // 0xE9. Some input yields one U+FFFD and advances a single byte, so decoding picks up again at
  // the next byte. This covers a bad or truncated sequence, a surrogate, a value above 0x10FFFF
  // and a stray continuation byte.
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t length = 1;
    std::size_t need = 0;
    char32_t min = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3, cp = c & 0x07, min = 0x10000;
    }
    if (need > 0) {
      // The last continuation byte sits at i + need, which must still lie inside the text.
      bool valid = i + need < text.size();
      for (std::size_t k = 1; valid && k <= need; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80)
          valid = false;
        else
          cp = (cp << 6) | (cc & 0x3F);
      }
      if (valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        length = need + 1;
      } else {
        cp = 0xFFFD;
      }
    } else if (c >= 0x80) {
      cp = 0xFFFD;
    }
    // A code point above the BMP is split into a surrogate pair: U+1F600 gives 0xD800 + (0xF600 >>
    // 10) = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      put_unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put_unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      put_unit(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

// Accepts decimal digits with an optional leading plus, so a lone "+" fails as an invalid digit.
// The running value is checked against the 32-bit maximum after every digit, so it cannot
// overflow. It must then lie between MIN_PACKET_SIZE and MAX_PACKET_SIZE: "4096" and "+4096" pass,
// while "100000" fails the range check.
common::Result<std::uint32_t> parse_packet_size(std::string_view text) {
  if (text.empty()) return common::fail("Error parsing an integer: cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 0 && c == '+' && text.size() > 1) continue;
    if (c < '0' || c > '9') return common::fail("Error parsing an integer: invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return common::fail("Error parsing an integer: number too large to fit in target type");
  }
  if (value < MIN_PACKET_SIZE || value > MAX_PACKET_SIZE) {
    return common::fail("Protocol error: invalid packet size '" + std::string(text) + "'");
  }
  return static_cast<std::uint32_t>(value);
}

// Each packet starts with the eight-byte header written below: type, status, big-endian length
// including the header, a zero SPID, the packet id and a zero window. With packet_size 4096, a
// 10000-byte payload becomes packets of 4088, 4088 and 1824 bytes, and only the last one carries
// end of message. An empty payload still yields one header-only packet.
std::string frame_message(PacketType type, std::string_view payload, std::uint32_t packet_size) {
  const std::size_t chunk = std::max<std::size_t>(packet_size, MIN_PACKET_SIZE) - PACKET_HEADER_SIZE;
  std::string out;
  out.reserve(payload.size() + (payload.size() / chunk + 1) * PACKET_HEADER_SIZE);
  std::size_t offset = 0;
  std::uint8_t packet_id = 1;
  do {
    const std::size_t size = std::min(chunk, payload.size() - offset);
    const bool last = offset + size == payload.size();
    put_u8(out, static_cast<std::uint8_t>(type));
    put_u8(out, last ? STATUS_END_OF_MESSAGE : 0);
    put_u16be(out, static_cast<std::uint16_t>(size + PACKET_HEADER_SIZE));
    put_u16(out, 0);  // SPID
    put_u8(out, packet_id++);
    put_u8(out, 0);  // window
    out.append(payload.substr(offset, size));
    offset += size;
  } while (offset < payload.size());
  return out;
}

void PacketReader::feed(std::string_view bytes) {
  // Already-read bytes are dropped only once they make up half the buffer, which keeps the erase
  // copy rare.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

common::Result<std::optional<Packet>> PacketReader::next() {
  const std::size_t available = buffer_.size() - offset_;
  if (available < PACKET_HEADER_SIZE) return std::optional<Packet>{};
  const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
  // A header that claims fewer bytes than itself is an error, since waiting for more bytes would
  // never produce a packet.
  if (length < PACKET_HEADER_SIZE) {
    return common::fail("packet length " + std::to_string(length) + " is shorter than the packet header");
  }
  if (available < length) return std::optional<Packet>{};
  Packet packet;
  packet.type = header[0];
  packet.status = header[1];
  packet.payload.assign(buffer_, offset_ + PACKET_HEADER_SIZE, length - PACKET_HEADER_SIZE);
  offset_ += length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return std::optional<Packet>{std::move(packet)};
}

std::string encode_prelogin() {
  // Options: VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, then the terminator.
  struct Option {
    std::uint8_t token;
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
      {0x00, version},
      {0x01, std::string(1, static_cast<char>(Encryption::On))},
      {0x02, std::string(1, '\0')},
      {0x03, thread_id},
      {0x04, std::string(1, '\0')},
  };
  std::string head;
  std::string data;
  // Five 5-byte entries plus the terminator byte make head_size 26, and data offsets count from
  // there. VERSION sits at 26 and takes 6 bytes, ENCRYPTION is at 32, INSTOPT at 33, THREADID at
  // 34 with 4 bytes, and MARS at 38, for 39 bytes in all.
  const std::size_t head_size = std::size(options) * 5 + 1;
  for (const Option& option : options) {
    put_u8(head, option.token);
    put_u16be(head, static_cast<std::uint16_t>(head_size + data.size()));
    put_u16be(head, static_cast<std::uint16_t>(option.data.size()));
    data += option.data;
  }
  put_u8(head, 0xFF);
  return head + data;
}

common::Result<PreloginResponse> parse_prelogin_response(std::string_view payload) {
  PreloginResponse response;
  bool has_encryption = false;
  try {
    ByteReader reader(payload);
    // Option entries are read until the 0xFF terminator, and each offset and length must lie
    // inside the payload. A VERSION shorter than four bytes is skipped, and so is any unknown
    // option. ENCRYPTION must be exactly one byte, and if it appears twice the last value is kept.
    // A payload that ends before the terminator throws NeedMoreData and is reported as truncated.
    for (;;) {
      const std::uint8_t token = reader.u8();
      if (token == 0xFF) break;
      const std::size_t offset = reader.u16be();
      const std::size_t length = reader.u16be();
      if (offset > payload.size() || length > payload.size() - offset) {
        return common::fail("pre-login option " + std::to_string(token) + " lies outside the message");
      }
      ByteReader option(payload.substr(offset, length));
      if (token == 0x00 && length >= 4) {
        response.version = option.u32();
      } else if (token == 0x01) {
        if (length != 1) return common::fail("pre-login encryption option of length " + std::to_string(length));
        response.encryption = option.u8();
        has_encryption = true;
      }
    }
  } catch (const NeedMoreData&) {
    return common::fail("truncated pre-login response");
  }
  if (!has_encryption) return common::fail("pre-login response without an encryption option");
  return response;
}

std::string obfuscate_password(std::string_view password) {
  std::string bytes = utf8_to_utf16le(password);
  // Each byte of the UTF-16LE password has its nibbles swapped and is then XORed with 0xA5. For
  // example, 0x61 becomes 0x16 and then 0xB3, and a zero high byte becomes 0xA5.
  for (char& c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    c = static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
  }
  return bytes;
}

// Lengths are counted in UTF-16 units, as the record stores them, so a character outside the BMP
// counts as two. The SSPI token is not checked here. The first field over 128 units names itself
// in the error.
common::Status check_login7_fields(const Login7Fields& fields) {
  constexpr std::size_t LIMIT = 128;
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
    if (utf8_to_utf16le(*text).size() / 2 > LIMIT) {
      return common::fail(std::string("Encoding error: ") + name + " is longer than the " + std::to_string(LIMIT) +
                          " characters a login record allows");
    }
  }
  return {};
}

// The record is a 94-byte fixed part followed by variable data. Each text field gets an offset and
// length pair in the fixed part, starting at byte 36 and following the order of the calls below,
// so that order must not change. The offset counts from the start of the record, and the length
// counts UTF-16 units. The total length at offset 0 is written last, once the data has been
// appended.
std::string encode_login7(const Login7Fields& fields) {
  constexpr std::size_t FIXED_SIZE = 94;
  std::string out(FIXED_SIZE, '\0');
  set_u32(out, 4, TDS_VERSION_7_4);
  set_u32(out, 8, fields.packet_size);
  set_u32(out, 12, 0);  // client program version
  set_u32(out, 16, fields.client_pid);
  set_u32(out, 20, 0);  // connection id
  // USE_DB_ON, INIT_DB_FATAL, SET_LANG_ON.
  out[24] = static_cast<char>(0x20 | 0x40 | 0x80);
  // INIT_LANG_FATAL, ODBC_ON (ANSI defaults, no implicit transactions), integrated security.
  out[25] = static_cast<char>(0x01 | 0x02 | (fields.integrated ? 0x80 : 0x00));
  out[26] = 0;               // type flags: default SQL, read-write
  out[27] = 0;               // option flags 3: no feature extension
  set_u32(out, 28, 0);       // client time zone
  set_u32(out, 32, 0x0409);  // client LCID

  std::string data;
  std::size_t field_at = 36;
  auto add_text = [&](std::string_view utf16, std::size_t characters) {
    set_u16(out, field_at, static_cast<std::uint16_t>(FIXED_SIZE + data.size()));
    set_u16(out, field_at + 2, static_cast<std::uint16_t>(characters));
    data += utf16;
    field_at += 4;
  };
  auto add_string = [&](std::string_view text) {
    const std::string utf16 = utf8_to_utf16le(text);
    add_text(utf16, utf16.size() / 2);
  };
  add_string(fields.client_host);
  // Integrated login sends an empty login name and password, because the credentials travel in the
  // SSPI field instead.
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
  // The SSPI length is in bytes, not characters, and the two-byte field tops out at 0xFFFF. When
  // the token is that long or longer, the short field holds 0xFFFF and the full size goes into the
  // four-byte field at byte 90, written below.
  set_u16(out, field_at + 2, static_cast<std::uint16_t>(std::min<std::size_t>(fields.sspi.size(), 0xFFFF)));
  data += fields.sspi;
  field_at += 4;
  add_string("");  // attach DB file
  add_string("");  // change password
  set_u32(out, field_at, fields.sspi.size() >= 0xFFFF ? static_cast<std::uint32_t>(fields.sspi.size()) : 0);
  out += data;
  set_u32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

std::string encode_all_headers(std::uint64_t transaction_descriptor) {
  std::string out;
  // 22 bytes in all: the 4-byte total plus one 18-byte header, made of its 4-byte length, 2-byte
  // type, 8-byte transaction descriptor and 4-byte outstanding request count.
  put_u32(out, 22);  // total length
  put_u32(out, 18);  // header length
  put_u16(out, 2);   // transaction descriptor header
  put_u64(out, transaction_descriptor);
  put_u32(out, 1);  // outstanding requests
  return out;
}

std::string encode_sql_batch(std::string_view sql, std::uint64_t transaction_descriptor) {
  // A batch is the headers followed by the statement in UTF-16LE with no length prefix, so the
  // statement runs to the end of the message.
  return encode_all_headers(transaction_descriptor) + utf8_to_utf16le(sql);
}

std::string encode_rpc_executesql(std::string_view sql, std::uint64_t transaction_descriptor) {
  std::string out = encode_all_headers(transaction_descriptor);
  put_u16(out, 0xFFFF);  // a procedure id follows instead of a name
  put_u16(out, 10);      // sp_executesql
  put_u16(out, 0);       // option flags
  // The statement: unnamed, input, nvarchar(max) sent as PLP.
  put_u8(out, 0);
  put_u8(out, 0);
  put_u8(out, 0xE7);
  put_u16(out, 0xFFFF);
  out += std::string("\x09\x04\xD0\x00\x34", 5);
  const std::string text = utf8_to_utf16le(sql);
  // The value is sent as its total byte length, then the whole text as one chunk with a four-byte
  // length, then a zero-length chunk as terminator. An empty statement skips the chunk, because a
  // chunk of length zero would read as the terminator.
  put_u64(out, text.size());
  if (!text.empty()) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  }
  put_u32(out, 0);
  return out;
}

}  // namespace engine::tds
