// The named values of the TDS 7.4 wire format, spelled as the protocol document spells them:
// packet types and status, PRELOGIN options, LOGIN7 option bits, token types, DONE status bits,
// ENVCHANGE types and data types. Every other file of the client uses these names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::tds {

// Packet header (2.2.3.1).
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
inline constexpr std::size_t PACKET_HEADER_SIZE = 8;

inline constexpr std::uint32_t TDS_VERSION_7_4 = 0x74000004;

// PRELOGIN option tokens (2.2.6.5).
enum class PreloginOption : std::uint8_t {
  Version = 0x00,
  Encryption = 0x01,
  InstOpt = 0x02,
  ThreadId = 0x03,
  Mars = 0x04,
  Terminator = 0xFF,
};
enum class Encryption : std::uint8_t { Off = 0x00, On = 0x01, NotSupported = 0x02, Required = 0x03 };
// Set with an encryption value when the server asks for a client certificate.
inline constexpr std::uint8_t ENCRYPT_CLIENT_CERT = 0x80;

// LOGIN7 OptionFlags1 and OptionFlags2 (2.2.6.4).
namespace login7 {
inline constexpr std::uint8_t USE_DB_ON = 0x20;
inline constexpr std::uint8_t INIT_DB_FATAL = 0x40;
inline constexpr std::uint8_t SET_LANG_ON = 0x80;
inline constexpr std::uint8_t INIT_LANG_FATAL = 0x01;
inline constexpr std::uint8_t ODBC_ON = 0x02;
inline constexpr std::uint8_t INTEGRATED_SECURITY_ON = 0x80;
// The most UTF-16 units of each text field the client fills.
inline constexpr std::size_t MAX_TEXT_FIELD = 128;
}  // namespace login7

// ALL_HEADERS header types (2.2.5.3).
inline constexpr std::uint16_t ALL_HEADERS_TRANSACTION_DESCRIPTOR = 0x0002;
// RPC ProcIDs (2.2.6.6).
inline constexpr std::uint16_t PROC_ID_SWITCH = 0xFFFF;
inline constexpr std::uint16_t SP_EXECUTESQL = 10;

// Token types (2.2.7).
enum class TokenType : std::uint8_t {
  RETURNSTATUS = 0x79,
  COLMETADATA = 0x81,
  TABNAME = 0xA4,
  COLINFO = 0xA5,
  ORDER = 0xA9,
  ERROR = 0xAA,
  INFO = 0xAB,
  RETURNVALUE = 0xAC,
  LOGINACK = 0xAD,
  FEATUREEXTACK = 0xAE,
  ROW = 0xD1,
  NBCROW = 0xD2,
  ENVCHANGE = 0xE3,
  SESSIONSTATE = 0xE4,
  SSPI = 0xED,
  FEDAUTHINFO = 0xEE,
  DONE = 0xFD,
  DONEPROC = 0xFE,
  DONEINPROC = 0xFF,
};

// DONE, DONEPROC and DONEINPROC status bits (2.2.7.6).
inline constexpr std::uint16_t DONE_FINAL = 0x0000;
inline constexpr std::uint16_t DONE_MORE = 0x0001;
inline constexpr std::uint16_t DONE_ERROR = 0x0002;
inline constexpr std::uint16_t DONE_INXACT = 0x0004;
inline constexpr std::uint16_t DONE_COUNT = 0x0010;

// COLMETADATA column flags (2.2.7.4).
inline constexpr std::uint16_t COLUMN_ENCRYPTED = 0x0800;
// FEATUREEXTACK terminator (2.2.7.11).
inline constexpr std::uint8_t FEATURE_TERMINATOR = 0xFF;

// ENVCHANGE types (2.2.7.9).
enum class EnvChangeType : std::uint8_t {
  Database = 1,
  Language = 2,
  CharacterSet = 3,
  PacketSize = 4,
  UnicodeSortingLocalId = 5,
  UnicodeComparisonFlags = 6,
  SqlCollation = 7,
  BeginTransaction = 8,
  CommitTransaction = 9,
  RollbackTransaction = 10,
  EnlistDtcTransaction = 11,
  DefectTransaction = 12,
  RealTimeLogShipping = 13,
  PromoteTransaction = 15,
  TransactionManagerAddress = 16,
  TransactionEnded = 17,
  ResetConnectionAck = 18,
  UserInstanceName = 19,
  Routing = 20,
  EnhancedRouting = 21,
};
// ALTERNATE_SERVER protocol of a routing value.
inline constexpr std::uint8_t ROUTING_PROTOCOL_TCP = 0;

// Data types (2.2.5.4).
enum class DataType : std::uint8_t {
  // Fixed-length.
  NULLTYPE = 0x1F,
  INT1TYPE = 0x30,
  BITTYPE = 0x32,
  INT2TYPE = 0x34,
  INT4TYPE = 0x38,
  DATETIM4TYPE = 0x3A,
  FLT4TYPE = 0x3B,
  MONEYTYPE = 0x3C,
  DATETIMETYPE = 0x3D,
  FLT8TYPE = 0x3E,
  MONEY4TYPE = 0x7A,
  INT8TYPE = 0x7F,
  // Variable-length, one length byte.
  GUIDTYPE = 0x24,
  INTNTYPE = 0x26,
  DECIMALTYPE = 0x37,
  NUMERICTYPE = 0x3F,
  BITNTYPE = 0x68,
  DECIMALNTYPE = 0x6A,
  NUMERICNTYPE = 0x6C,
  FLTNTYPE = 0x6D,
  MONEYNTYPE = 0x6E,
  DATETIMNTYPE = 0x6F,
  DATENTYPE = 0x28,
  TIMENTYPE = 0x29,
  DATETIME2NTYPE = 0x2A,
  DATETIMEOFFSETNTYPE = 0x2B,
  CHARTYPE = 0x2F,
  VARCHARTYPE = 0x27,
  BINARYTYPE = 0x2D,
  VARBINARYTYPE = 0x25,
  // Variable-length, two length bytes.
  BIGVARBINARYTYPE = 0xA5,
  BIGVARCHRTYPE = 0xA7,
  BIGBINARYTYPE = 0xAD,
  BIGCHARTYPE = 0xAF,
  NVARCHARTYPE = 0xE7,
  NCHARTYPE = 0xEF,
  UDTTYPE = 0xF0,
  VECTORTYPE = 0xF5,
  // Variable-length, four length bytes.
  IMAGETYPE = 0x22,
  TEXTTYPE = 0x23,
  NTEXTTYPE = 0x63,
  SSVARIANTTYPE = 0x62,
  XMLTYPE = 0xF1,
  JSONTYPE = 0xF4,
};

// Lengths with a meaning of their own.
inline constexpr std::uint16_t USHORT_NULL_LENGTH = 0xFFFF;  // a NULL value; as a maximum: a MAX type
inline constexpr std::uint32_t LONG_NULL_LENGTH = 0xFFFFFFFF;
inline constexpr std::uint64_t PLP_NULL = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::uint64_t PLP_UNKNOWN_LENGTH = 0xFFFFFFFFFFFFFFFEull;
inline constexpr std::uint32_t PLP_TERMINATOR = 0;

// The collation Latin1_General_CI_AS (LCID 0x0409, sort id 52), given to the RPC parameter.
inline constexpr std::string_view LATIN1_GENERAL_CI_AS{"\x09\x04\xD0\x00\x34", 5};

}  // namespace engine::tds
