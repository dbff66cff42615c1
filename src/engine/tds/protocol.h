// TDS 7.4 wire formats without any I/O: bounds-checked byte reading, packet framing,
// and the encoders of the client's requests (PRELOGIN, LOGIN7, SQL batch, RPC, SSPI).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result.h"

namespace engine::tds {

inline constexpr std::uint32_t TDS_VERSION_7_4 = 0x74000004;
inline constexpr std::size_t PACKET_HEADER_SIZE = 8;
inline constexpr std::uint32_t DEFAULT_PACKET_SIZE = 4096;
inline constexpr std::uint32_t MIN_PACKET_SIZE = 512;
inline constexpr std::uint32_t MAX_PACKET_SIZE = 32767;
// The most a single token (a row, a metadata block, a message) may take in memory. A larger
// one is refused as a protocol error instead of letting a broken server exhaust memory.
inline constexpr std::size_t MAX_TOKEN_SIZE = 256u * 1024 * 1024;
// The most the pre-login and login responses may take: both are small on any real server.
inline constexpr std::size_t MAX_LOGIN_MESSAGE_SIZE = 4u * 1024 * 1024;

enum class PacketType : std::uint8_t {
  SqlBatch = 0x01,
  Rpc = 0x03,
  TabularResult = 0x04,
  Attention = 0x06,
  Login7 = 0x10,
  Sspi = 0x11,
  PreLogin = 0x12,
};

inline constexpr std::uint8_t STATUS_END_OF_MESSAGE = 0x01;

enum class Encryption : std::uint8_t { Off = 0x00, On = 0x01, NotSupported = 0x02, Required = 0x03 };

// Thrown inside the decoders only, and always caught at their boundary.
struct NeedMoreData {
  std::size_t total_needed;  // the buffer must hold at least this many bytes before retrying
};
struct MalformedData : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads little-endian fields from a byte buffer, never past its end.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data, std::size_t start = 0) : data_(data), position_(start) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint16_t u16be();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::string_view bytes(std::size_t count);
  void skip(std::size_t count) { (void)bytes(count); }
  // B_VARCHAR / US_VARCHAR: a character count, then UTF-16LE; returned as UTF-8 (lossy).
  std::string b_varchar();
  std::string us_varchar();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return data_.size() - position_; }
  bool at_end() const { return position_ == data_.size(); }

 private:
  void require(std::size_t count) const;
  std::string_view data_;
  std::size_t position_;
};

// UTF-16LE bytes to UTF-8. Strict: nullopt on an unpaired surrogate or an odd byte count.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);
// Lossy: every invalid unit becomes U+FFFD (for server messages and names).
std::string utf16le_to_utf8_lossy(std::string_view bytes);
// UTF-8 to UTF-16LE bytes; invalid UTF-8 sequences become U+FFFD.
std::string utf8_to_utf16le(std::string_view text);

// The packet size of an ENVCHANGE; the error is a whole client error text ("Error parsing an
// integer: ..." or, outside 512..32767, "Protocol error: ...").
common::Result<std::uint32_t> parse_packet_size(std::string_view text);

// Splits one message into packets of at most `packet_size` bytes (header included).
std::string frame_message(PacketType type, std::string_view payload, std::uint32_t packet_size);

struct Packet {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::string payload;
  bool end_of_message() const { return (status & STATUS_END_OF_MESSAGE) != 0; }
};

// Cuts a byte stream into packets. Bytes come in any pieces; packets come out whole.
class PacketReader {
 public:
  void feed(std::string_view bytes);
  // The next whole packet, nullopt when more bytes are needed, or a protocol error text
  // (without the "Protocol error: " prefix) for a header that cannot be right.
  common::Result<std::optional<Packet>> next();
  bool has_buffered_bytes() const { return buffer_.size() > offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

// PRELOGIN request asking for encryption; no instance name, no MARS.
std::string encode_prelogin();

struct PreloginResponse {
  std::uint8_t encryption = 0;
  std::uint32_t version = 0;
};
// Parses the server's PRELOGIN answer; the error is a protocol error text without prefix.
common::Result<PreloginResponse> parse_prelogin_response(std::string_view payload);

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
// The LOGIN7 text fields hold at most 128 UTF-16 units each. The error names the first field
// over its limit ("Encoding error: ..."); nothing longer may be encoded.
common::Status check_login7_fields(const Login7Fields& fields);
std::string encode_login7(const Login7Fields& fields);
// The password as LOGIN7 carries it: UTF-16LE, each byte nibble-swapped and XORed with 0xA5.
std::string obfuscate_password(std::string_view password);

// ALL_HEADERS with the transaction descriptor header (one outstanding request).
std::string encode_all_headers(std::uint64_t transaction_descriptor);
std::string encode_sql_batch(std::string_view sql, std::uint64_t transaction_descriptor);
// sp_executesql (ProcID 10) with the statement as its only parameter.
std::string encode_rpc_executesql(std::string_view sql, std::uint64_t transaction_descriptor);

}  // namespace engine::tds
