// The token-stream decoder: the protocol document's example responses, every data type a
// server can send, and broken input.
#include "engine/tds/tokens.h"

#include <gtest/gtest.h>

#include <ostream>

#include "engine/tds/login_flow.h"
#include "engine/tds/packet.h"
#include "engine/tds/requests.h"
#include "tds_bytes.h"

namespace engine::tds {
namespace {

using namespace tdstest;

// Decodes a whole token stream; fails the test on anything but clean decoding.
std::vector<Token> decode_all(std::string_view stream) {
  // One decoder serves the whole stream because it keeps state between calls: a ROW can only be
  // decoded after the COLMETADATA before it, as the row_without_metadata case shows.
  TokenDecoder decoder;
  std::vector<Token> tokens;
  std::size_t offset = 0;
  // Each call sees only the undecoded rest of the stream, so one call returns one token and the
  // loop advances by the bytes that token used.
  while (offset < stream.size()) {
    TokenDecoder::Outcome outcome = decoder.decode(stream.substr(offset));
    // A non-fatal expectation records the error text and the offset where decoding stopped; the
    // break below then keeps a stuck decoder from looping forever.
    EXPECT_EQ(outcome.kind, TokenDecoder::Outcome::Kind::Decoded) << outcome.error << " at " << offset;
    if (outcome.kind != TokenDecoder::Outcome::Kind::Decoded) break;
    offset += outcome.consumed;
    tokens.push_back(std::move(outcome.token));
  }
  return tokens;
}

// The payload of a packet written as hex in the protocol document.
std::string example_payload(std::string_view hex_text) {
  // hex turns the spaced hex text into raw bytes, packet header included, so the PacketReader
  // parses the header exactly as it would off the wire.
  const std::string packet = hex(hex_text);
  PacketReader reader;
  reader.feed(packet);
  auto next = reader.next();
  // A helper that returns a value cannot use ASSERT, so these checks only record failures and
  // execution carries on.
  EXPECT_TRUE(next.ok() && next.value().has_value());
  // The example must be a single packet marked end-of-message, so its payload is the whole token
  // stream of the response.
  EXPECT_TRUE(next.value()->end_of_message());
  return next.value()->payload;
}

// The documented login reply must decode to exactly these eight tokens, in this order. The same
// bytes must then carry a LoginFlow through to a finished login.
TEST(ProtocolExamples, LoginResponseDecodesToTheDocumentedTokens) {
  const std::string payload = example_payload(
      "04 01 01 61 00 00 01 00 E3 1B 00 01 06 6D 00 61 00 73 00 74 00 65 00 72 00 06 6D 00 61 00 73 00"
      "74 00 65 00 72 00 AB 58 00 45 16 00 00 02 00 25 00 43 00 68 00 61 00 6E 00 67 00 65 00 64 00 20"
      "00 64 00 61 00 74 00 61 00 62 00 61 00 73 00 65 00 20 00 63 00 6F 00 6E 00 74 00 65 00 78 00 74"
      "00 20 00 74 00 6F 00 20 00 27 00 6D 00 61 00 73 00 74 00 65 00 72 00 27 00 2E 00 00 00 00 00 00"
      "00 E3 08 00 07 05 09 04 D0 00 34 00 E3 17 00 02 0A 75 00 73 00 5F 00 65 00 6E 00 67 00 6C 00 69"
      "00 73 00 68 00 00 E3 13 00 04 04 34 00 30 00 39 00 36 00 04 34 00 30 00 39 00 36 00 AB 5C 00 47"
      "16 00 00 01 00 27 00 43 00 68 00 61 00 6E 00 67 00 65 00 64 00 20 00 6C 00 61 00 6E 00 67 00 75"
      "00 61 00 67 00 65 00 20 00 73 00 65 00 74 00 74 00 69 00 6E 00 67 00 20 00 74 00 6F 00 20 00 75"
      "00 73 00 5F 00 65 00 6E 00 67 00 6C 00 69 00 73 00 68 00 2E 00 00 00 00 00 00 00 AD 36 00 01 72"
      "09 00 02 16 4D 00 69 00 63 00 72 00 6F 00 73 00 6F 00 66 00 74 00 20 00 53 00 51 00 4C 00 20 00"
      "53 00 65 00 72 00 76 00 65 00 72 00 00 00 00 00 00 00 00 00 FD 00 00 00 00 00 00 00 00 00 00 00"
      "00");
  const std::vector<Token> tokens = decode_all(payload);
  // The order checked below is: a database change, a message, collation, language and packet-size
  // changes, a second message, the login acknowledgement and a final DONE.
  ASSERT_EQ(tokens.size(), 8u);
  const auto& database = std::get<EnvChangeToken>(tokens[0]);
  EXPECT_EQ(database.type, EnvChangeType::Database);
  EXPECT_EQ(database.new_value, "master");
  EXPECT_EQ(database.old_value, "master");
  const auto& changed = std::get<MessageToken>(tokens[1]);
  EXPECT_FALSE(changed.is_error);
  EXPECT_EQ(changed.number, 5701);
  EXPECT_EQ(changed.state, 2);
  EXPECT_EQ(changed.severity, 0);
  EXPECT_EQ(changed.message, "Changed database context to 'master'.");
  const auto& collation = std::get<EnvChangeToken>(tokens[2]);
  EXPECT_EQ(collation.type, EnvChangeType::SqlCollation);
  // The collation's new value is compared as raw bytes rather than text, so the decoder must keep
  // it undecoded.
  EXPECT_EQ(collation.new_value, hex("09 04 D0 00 34"));
  // Only the new value of the language change is checked; its type is not asserted here.
  EXPECT_EQ(std::get<EnvChangeToken>(tokens[3]).new_value, "us_english");
  const auto& packet_size = std::get<EnvChangeToken>(tokens[4]);
  EXPECT_EQ(packet_size.type, EnvChangeType::PacketSize);
  EXPECT_EQ(packet_size.new_value, "4096");
  EXPECT_EQ(std::get<MessageToken>(tokens[5]).message, "Changed language setting to us_english.");
  EXPECT_EQ(std::get<MessageToken>(tokens[5]).number, 5703);
  const auto& ack = std::get<LoginAckToken>(tokens[6]);
  EXPECT_EQ(ack.interface, 1);
  EXPECT_EQ(ack.tds_version, 0x02000972u);  // bytes 72 09 00 02: TDS 7.2
  // The length argument keeps the two trailing NUL characters, so the decoder must keep every byte
  // of the program name the token announces and strip none.
  EXPECT_EQ(ack.program_name, std::string("Microsoft SQL Server\0\0", 22));
  const auto& done = std::get<DoneToken>(tokens[7]);
  // A DONE with status 0 has no more-results flag, and it ends the response.
  EXPECT_EQ(done.status, 0);
  EXPECT_TRUE(done.ends_response());

  // The login state machine accepts it as a successful login at packet size 4096.
  constexpr auto REPLY = static_cast<std::uint8_t>(PacketType::TabularResult);
  // The flow is built with a SQL login and port 1433. The result of start is discarded because
  // only the handling of replies is under test.
  LoginFlow flow(ClientConfig{"db", 1433, "master", SqlLogin{"sa", "pw"}}, "client", 1);
  (void)flow.start();
  // The calls must come in this order: the prelogin reply asks for TLS, TLS readiness starts the
  // exchange, and only then is the login reply accepted.
  ASSERT_TRUE(std::holds_alternative<LoginFlow::StartTls>(flow.on_message(REPLY, prelogin_response(1))));
  ASSERT_TRUE(std::holds_alternative<LoginFlow::Exchange>(flow.on_tls_ready()));
  const LoginFlow::Action finished = flow.on_message(REPLY, payload);
  ASSERT_TRUE(std::holds_alternative<LoginFlow::Finished>(finished));
  // The session's packet size comes from the PacketSize environment change, whose text value
  // "4096" becomes the number 4096.
  EXPECT_EQ(std::get<LoginFlow::Finished>(finished).session.packet_size, 4096u);
}

// The documented batch reply holds one varchar column named bar, one row with "foo", and a DONE
// that counts one row.
TEST(ProtocolExamples, SqlBatchResponseDecodesToOneRowFoo) {
  const std::string payload = example_payload(
      "04 01 00 33 00 00 01 00 81 01 00 00 00 00 00 20 00 A7 03 00 09 04 D0 00 34 03 62 00 61 00 72 00"
      "D1 03 00 66 6F 6F FD 10 00 C1 00 01 00 00 00 00 00 00 00");
  const std::vector<Token> tokens = decode_all(payload);
  ASSERT_EQ(tokens.size(), 3u);
  const auto& columns = std::get<ColumnsToken>(tokens[0]);
  ASSERT_EQ(columns.columns.size(), 1u);
  EXPECT_EQ(columns.columns[0].name, "bar");
  EXPECT_EQ(columns.columns[0].type.type, DataType::BIGVARCHRTYPE);
  // For a varchar column, max_length is the declared length from the metadata, here 3, not the
  // length of a row value.
  EXPECT_EQ(columns.columns[0].type.max_length, 3u);
  const auto& row = std::get<RowToken>(tokens[1]);
  ASSERT_EQ(row.values.size(), 1u);
  EXPECT_EQ(row.values[0].as_text(), "foo");
  const auto& done = std::get<DoneToken>(tokens[2]);
  // DONE_COUNT alone is set, which is what makes row_count meaningful; no more-results flag is
  // set, so the reply ends here.
  EXPECT_EQ(done.status, DONE_COUNT);
  // The current command is passed through as the token carries it, without interpretation.
  EXPECT_EQ(done.current_command, 0xC1);
  EXPECT_EQ(done.row_count, 1u);
  EXPECT_TRUE(done.ends_response());
}

// A DONEINPROC with DONE_MORE set must not end an RPC response. Only the DONEPROC after the return
// status ends it.
TEST(ProtocolExamples, RpcResponseEndsOnlyAtDoneProc) {
  const std::string payload = example_payload(
      "04 01 00 27 00 00 01 00 FF 11 00 C1 00 01 00 00 00 00 00 00 00 79 00 00 00 00 FE 00 00 E0 00 00"
      "00 00 00 00 00 00 00");
  const std::vector<Token> tokens = decode_all(payload);
  ASSERT_EQ(tokens.size(), 3u);
  const auto& in_proc = std::get<DoneToken>(tokens[0]);
  EXPECT_EQ(in_proc.token, TokenType::DONEINPROC);
  EXPECT_EQ(in_proc.status, DONE_MORE | DONE_COUNT);
  EXPECT_EQ(in_proc.row_count, 1u);
  // The more-results flag keeps this DONEINPROC from ending the response, even though it also
  // counts a row.
  EXPECT_FALSE(in_proc.ends_response());
  // The RETURNSTATUS token between the two DONE variants decodes to its integer value, here 0.
  EXPECT_EQ(std::get<ReturnStatusToken>(tokens[1]).value, 0);
  const auto& proc = std::get<DoneToken>(tokens[2]);
  EXPECT_EQ(proc.token, TokenType::DONEPROC);
  EXPECT_EQ(proc.current_command, 0xE0);
  EXPECT_TRUE(proc.ends_response());
}

// The document's SQL batch request, with its packet header, must be reproduced exactly, apart from
// the transaction fields patched below.
TEST(ProtocolExamples, SqlBatchRequestIsEncodedByteForByte) {
  std::string expected =
      hex("01 01 00 5C 00 00 01 00 16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 01 00 00 00 00 0A 00"
          "73 00 65 00 6C 00 65 00 63 00 74 00 20 00 27 00 66 00 6F 00 6F 00 27 00 20 00 61 00 73 00 20 00"
          "27 00 62 00 61 00 72 00 27 00 0A 00 20 00 20 00 20 00 20 00 20 00 20 00 20 00 20 00");
  // The document's example carries a descriptor of 01 00.. with no outstanding request; in
  // autocommit the descriptor is 0 and one request is outstanding, so those 12 bytes differ.
  expected.replace(18, 12, hex("00 00 00 00 00 00 00 00 01 00 00 00"));
  // The leading newline and trailing spaces are part of the example's SQL text and must be encoded
  // unchanged. The 0 goes with the zeroed descriptor patched in above.
  const std::string payload = encode_sql_batch("\nselect 'foo' as 'bar'\n        ", 0);
  // A 4096-byte packet limit is far above this message's size, so frame_message must produce a
  // single packet equal to the expected bytes.
  EXPECT_EQ(frame_message(PacketType::SqlBatch, payload, 4096), expected);
}

// ---------------------------------------------------------------------------------------------
// Values of every type: one COLMETADATA with the type, one ROW with the bytes.

struct TypeCase {
  // It serves as the gtest parameter name through the naming lambda, so it may hold only letters,
  // digits and underscores, and each case's name must be unique.
  const char* name;
  std::string type_info;  // TYPE_INFO bytes
  std::string value;      // TYPE_VARBYTE bytes
  std::string shown;      // Value::to_display
  // This is the kind the decoded value must report, checked alongside its display text.
  Value::Kind kind;
};

// Builds a COLMETADATA (0x81) with one column: a count of 1, a 4-byte user type of 0, flags 1, the
// type info, an optional one-part table name "t", and the column name "c". This is the layout
// measured_stream spells with token(COLMETADATA).
std::string column_of(const std::string& type_info, bool text_pointer_table = false) {
  return u8(0x81) + u16(1) + u32(0) + u16(1) + type_info + (text_pointer_table ? u8(1) + us_varchar("t") : "") +
         b_varchar("c");
}

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

// The fixture adds nothing; it only binds the test to TypeCase parameters.
class ValueDecoding : public ::testing::TestWithParam<TypeCase> {};

// Each case decodes metadata, a ROW token (0xD1) holding only the value bytes, and a DONE. The
// value must then show the expected text and report the expected kind.
TEST_P(ValueDecoding, ShowsTheValue) {
  const TypeCase& c = GetParam();
  // The first type_info byte is the data type code. Types that has_table_name accepts need the
  // table name in the metadata, or the decoder would read the column name in its place.
  const bool has_table = has_table_name(static_cast<DataType>(c.type_info[0]));
  const std::vector<Token> tokens = decode_all(column_of(c.type_info, has_table) + u8(0xD1) + c.value + done());
  ASSERT_EQ(tokens.size(), 3u);
  const auto& row = std::get<RowToken>(tokens[1]);
  ASSERT_EQ(row.values.size(), 1u);
  // gtest evaluates a streamed failure message only when the expectation fails, so
  // conversion_error is dereferenced only when it holds a value.
  EXPECT_FALSE(row.conversion_error.has_value()) << row.conversion_error->text();
  EXPECT_EQ(row.values[0].to_display(), c.shown);
  EXPECT_EQ(row.values[0].kind(), c.kind);
}

// A PLP total length meaning "unknown". It is followed by chunks, each with a 4-byte length, until
// a zero-length chunk; the nvarchar_max case joins chunks of 4 and 2 bytes into "abc".
const std::string PLP_UNKNOWN = hex("FE FF FF FF FF FF FF FF");

// The cases cover fixed-length types with no length byte, nullable types led by a length byte,
// where 0 means NULL, and types with 2-byte lengths, where FFFF means NULL. They also cover PLP
// values of known and unknown total length, values led by a text pointer, and sql_variant values
// whose 4-byte length covers an inner type and its properties. In the datetime case, 45296 seconds
// is 12:34:56, and 237 of 300 ticks gives .790.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, ValueDecoding,
    ::testing::Values(
        TypeCase{"tinyint", hex("30"), hex("FF"), "255", Value::Kind::Integer},
        TypeCase{"smallint", hex("34"), hex("FE FF"), "-2", Value::Kind::Integer},
        TypeCase{"int", hex("38"), hex("FB FF FF FF"), "-5", Value::Kind::Integer},
        TypeCase{"bigint", hex("7F"), hex("00 00 00 00 00 00 00 80"), "-9223372036854775808", Value::Kind::Integer},
        TypeCase{"intn", hex("26 04"), hex("04 2A 00 00 00"), "42", Value::Kind::Integer},
        TypeCase{"intn_null", hex("26 08"), hex("00"), "NULL", Value::Kind::Null},
        TypeCase{"bit", hex("32"), hex("01"), "1", Value::Kind::Bit},
        TypeCase{"bitn", hex("68 01"), hex("01 00"), "0", Value::Kind::Bit},
        TypeCase{"float", hex("3E"), hex("00 00 00 00 00 00 F8 3F"), "1.5", Value::Kind::Float},
        TypeCase{"real", hex("3B"), hex("00 00 00 3F"), "0.5", Value::Kind::Float},
        TypeCase{"real_tenth", hex("6D 04"), hex("04 CD CC CC 3D"), "0.1", Value::Kind::Float},
        TypeCase{"fltn", hex("6D 08"), hex("08 00 00 00 00 00 00 F0 BF"), "-1", Value::Kind::Float},
        // money 1234.5678 = 12345678 as high half then low half
        TypeCase{"money", hex("3C"), hex("00 00 00 00 4E 61 BC 00"), "1234.5678", Value::Kind::Decimal},
        TypeCase{"money_negative", hex("6E 08"), hex("08 FF FF FF FF FF FF FF FF"), "-0.0001", Value::Kind::Decimal},
        TypeCase{"smallmoney", hex("7A"), u32(static_cast<std::uint32_t>(-70000)), "-7.0000", Value::Kind::Decimal},
        TypeCase{"datetime", hex("3D"), hex("25 B1 00 00") + u32(45296 * 300 + 237), "2024-02-29 12:34:56.790",
                 Value::Kind::DateTime},
        TypeCase{"datetime_1753", hex("6F 08"), hex("08") + u32(static_cast<std::uint32_t>(-53690)) + u32(0),
                 "1753-01-01 00:00:00.000", Value::Kind::DateTime},
        TypeCase{"smalldatetime", hex("3A"), u16(45349) + u16(754), "2024-02-29 12:34:00", Value::Kind::DateTime},
        TypeCase{"date", hex("28"), hex("03") + u32(738944).substr(0, 3), "2024-02-29", Value::Kind::DateTime},
        TypeCase{"date_max", hex("28"), hex("03") + u32(3652058).substr(0, 3), "9999-12-31", Value::Kind::DateTime},
        TypeCase{"time7", hex("29 07"), hex("05") + u64(452961234567ull).substr(0, 5), "12:34:56.1234567",
                 Value::Kind::DateTime},
        TypeCase{"datetime2_3", hex("2A 03"), hex("07") + u32(45296789) + u32(738944).substr(0, 3),
                 "2024-02-29 12:34:56.789", Value::Kind::DateTime},
        // 23:30 UTC on 2024-02-28 at +01:00 is 00:30 local on the 29th
        TypeCase{"datetimeoffset0", hex("2B 00"),
                 hex("08") + u32(84600).substr(0, 3) + u32(738943).substr(0, 3) + u16(60), "2024-02-29 00:30:00 +01:00",
                 Value::Kind::DateTime},
        TypeCase{"decimal", hex("6A 09 0A 02"), hex("09 01 39 30 00 00 00 00 00 00"), "123.45", Value::Kind::Decimal},
        TypeCase{"numeric_negative", hex("6C 05 05 03"), hex("05 00 05 00 00 00"), "-0.005", Value::Kind::Decimal},
        TypeCase{"guid", hex("24 10"), hex("10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
                 "03020100-0504-0706-0809-0A0B0C0D0E0F", Value::Kind::Guid},
        TypeCase{"varchar_cp1252", hex("A7 10 00") + LATIN1_COLLATION, hex("04 00 63 61 66 E9"), "caf\xC3\xA9",
                 Value::Kind::Text},
        TypeCase{"varchar_cyrillic", hex("A7 10 00 19 04 D0 00 00"), hex("03 00 CF F0 E8"), "\xD0\x9F\xD1\x80\xD0\xB8",
                 Value::Kind::Text},
        TypeCase{"char_null", hex("AF 10 00") + LATIN1_COLLATION, hex("FF FF"), "NULL", Value::Kind::Null},
        TypeCase{"nvarchar", hex("E7 20 00") + LATIN1_COLLATION, u16(12) + ucs2("Z\xC3\xBCrich"), "Z\xC3\xBCrich",
                 Value::Kind::Text},
        TypeCase{"nchar_surrogates", hex("EF 08 00") + LATIN1_COLLATION, hex("04 00 3D D8 00 DE"), "\xF0\x9F\x98\x80",
                 Value::Kind::Text},
        TypeCase{"nvarchar_max", hex("E7 FF FF") + LATIN1_COLLATION,
                 PLP_UNKNOWN + u32(4) + ucs2("ab") + u32(2) + ucs2("c") + u32(0), "abc", Value::Kind::Text},
        TypeCase{"nvarchar_max_known_length", hex("E7 FF FF") + LATIN1_COLLATION, u64(2) + u32(2) + ucs2("x") + u32(0),
                 "x", Value::Kind::Text},
        TypeCase{"nvarchar_max_null", hex("E7 FF FF") + LATIN1_COLLATION, hex("FF FF FF FF FF FF FF FF"), "NULL",
                 Value::Kind::Null},
        TypeCase{"varbinary", hex("A5 10 00"), hex("02 00 01 02"), "0x0102", Value::Kind::Binary},
        TypeCase{"binary", hex("AD 02 00"), hex("02 00 AB CD"), "0xABCD", Value::Kind::Binary},
        TypeCase{"varbinary_max", hex("A5 FF FF"), u64(1) + u32(1) + hex("7F") + u32(0), "0x7F", Value::Kind::Binary},
        TypeCase{"text", hex("23 FF FF FF 7F") + LATIN1_COLLATION,
                 hex("10") + std::string(16, 'p') + std::string(8, 't') + u32(2) + "hi", "hi", Value::Kind::Text},
        TypeCase{"ntext_null", hex("63 FF FF FF 7F") + LATIN1_COLLATION, hex("00"), "NULL", Value::Kind::Null},
        TypeCase{"image", hex("22 FF FF FF 7F"),
                 hex("10") + std::string(16, 'p') + std::string(8, 't') + u32(1) + hex("EE"), "0xEE",
                 Value::Kind::Binary},
        TypeCase{"xml", hex("F1 00"), PLP_UNKNOWN + u32(8) + ucs2("<a/>") + u32(0), "<a/>", Value::Kind::Text},
        TypeCase{"xml_with_schema", hex("F1 01") + b_varchar("db") + b_varchar("dbo") + us_varchar("s"),
                 u64(2) + u32(2) + ucs2("x") + u32(0), "x", Value::Kind::Text},
        TypeCase{"udt",
                 hex("F0 FF FF") + b_varchar("db") + b_varchar("sys") + b_varchar("geography") +
                     us_varchar("Microsoft.SqlServer.Types"),
                 u64(3) + u32(3) + hex("01 02 03") + u32(0), "0x010203", Value::Kind::Binary},
        TypeCase{"variant_int", hex("62 11 1F 00 00"), u32(6) + hex("38 00 07 00 00 00"), "7", Value::Kind::Integer},
        TypeCase{"variant_nvarchar", hex("62 11 1F 00 00"),
                 u32(13) + hex("E7 07") + LATIN1_COLLATION + u16(8000) + ucs2("ok"), "ok", Value::Kind::Text},
        TypeCase{"variant_decimal", hex("62 11 1F 00 00"), u32(9) + hex("6A 02 05 02 01 E8 03 00 00"), "10.00",
                 Value::Kind::Decimal},
        TypeCase{"variant_null", hex("62 11 1F 00 00"), u32(0), "NULL", Value::Kind::Null}),
    [](const ::testing::TestParamInfo<TypeCase>& p) { return std::string(p.param.name); });

// The type info declares a 17-byte value with precision 38 and scale 4, so the widest magnitude
// must show as 34 nines, a point and 4 nines. This shows the decoder needs arithmetic wider than
// 64 bits.
TEST(ValueDecodingExtremes, LargestDecimalIsExact) {
  // 10^38 - 1 as a 16-byte magnitude: 0x4B3B4CA85A86C47A098A223FFFFFFFFF.
  const std::string magnitude = hex("FF FF FF FF 3F 22 8A 09 7A C4 86 5A A8 4C 3B 4B");
  // Length 17 is one sign byte plus 16 magnitude bytes. A sign byte of 0 means negative, as in the
  // numeric_negative case.
  const std::vector<Token> tokens =
      decode_all(column_of(hex("6A 11 26 04")) + u8(0xD1) + hex("11 00") + magnitude + done());
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(std::get<RowToken>(tokens[1]).values[0].to_display(), "-9999999999999999999999999999999999.9999");
}

// Two columns, a 4-byte int (0x38) and an 8-byte integer (0x7F, as in the bigint case), both
// holding 9. as_int32 gives a value only for the 4-byte column, and as_text gives none for any
// integer.
TEST(ValueDecodingExtremes, IntAccessorOnlyForFourByteIntegers) {
  const std::vector<Token> tokens =
      decode_all(u8(0x81) + u16(2) + u32(0) + u16(0) + hex("38") + b_varchar("a") + u32(0) + u16(0) + hex("7F") +
                 b_varchar("b") + u8(0xD1) + u32(9) + u64(9) + done());
  const auto& row = std::get<RowToken>(tokens[1]);
  EXPECT_EQ(row.values[0].as_int32(), 9);
  EXPECT_EQ(row.values[1].as_int32(), std::nullopt);
  EXPECT_EQ(row.values[0].as_text(), std::nullopt);
}

// NBCROW (0xD2) leads with a NULL bitmap of one byte per eight columns. 0x05 sets bits 0 and 2, so
// columns a and c are NULL, and only column b's value follows in the row.
TEST(ValueDecodingExtremes, NbcRowTakesNullsFromTheBitmap) {
  const std::string columns = u8(0x81) + u16(3) + u32(0) + u16(1) + hex("26 04") + b_varchar("a") + u32(0) + u16(1) +
                              hex("E7 20 00") + LATIN1_COLLATION + b_varchar("b") + u32(0) + u16(1) + hex("26 04") +
                              b_varchar("c");
  const std::vector<Token> tokens = decode_all(columns + u8(0xD2) + hex("05") + u16(2) + ucs2("x") + done());
  ASSERT_EQ(tokens.size(), 3u);
  const auto& row = std::get<RowToken>(tokens[1]);
  ASSERT_EQ(row.values.size(), 3u);
  EXPECT_TRUE(row.values[0].is_null());
  EXPECT_EQ(row.values[1].as_text(), "x");
  EXPECT_TRUE(row.values[2].is_null());
}

// Bytes 02 00 give a 2-byte value holding a lone high surrogate. The row still decodes and carries
// the failure in conversion_error, and the next row decodes normally, so one bad value does not
// stop the stream.
TEST(ValueDecodingExtremes, UnpairedSurrogateIsAConversionErrorNotAProtocolError) {
  const std::vector<Token> tokens =
      decode_all(nvarchar_columns({"name"}) + u8(0xD1) + hex("02 00 00 D8") + nvarchar_row({"next"}) + done());
  // Four tokens are expected: the metadata, the bad row, the good row and the DONE.
  ASSERT_EQ(tokens.size(), 4u);
  ASSERT_TRUE(std::get<RowToken>(tokens[1]).conversion_error.has_value());
  EXPECT_EQ(std::get<RowToken>(tokens[1]).conversion_error->text(), "UTF-16 error");
  EXPECT_EQ(std::get<RowToken>(tokens[2]).values[0].as_text(), "next");
}

// The tokens are built in the order the test name lists them, and each is framed by its own length
// rules. One ends with a 0xFF terminator rather than a length. Six tokens come back, so each
// skipped kind still yields a Token, with the return value at index 4.
TEST(SkippedTokens, OrderTabnameColinfoFeatureAckAndReturnValueAreConsumed) {
  const std::string stream = u8(0xA9) + u16(2) + u16(1) + u8(0xA4) + u16(3) + "abc" + u8(0xA5) + u16(1) + "z" +
                             u8(0xAE) + u8(0x01) + u32(2) + "ok" + u8(0xFF) + u8(0xAC) + u16(1) + b_varchar("@p") +
                             u8(1) + u32(0) + u16(0) + hex("26 04") + hex("04 05 00 00 00") + done();
  const std::vector<Token> tokens = decode_all(stream);
  ASSERT_EQ(tokens.size(), 6u);
  // The return value carries its own type info after the name, so it decodes without any
  // COLMETADATA before it.
  EXPECT_EQ(std::get<ReturnValueToken>(tokens[4]).name, "@p");
  EXPECT_EQ(std::get<ReturnValueToken>(tokens[4]).value.to_display(), "5");
}

// Both changes must be passed over by the token's own 2-byte length, not by the value layout each
// type implies. Their type is still reported, even when it has no enumerator.
TEST(EnvChange, TypesTheClientDoesNotActOnAreSkippedByTheTokenLength) {
  // An unknown type, and type 15 whose value carries a 4-byte length.
  const std::string promote = u8(15) + u32(6) + "abcdef" + u8(0);
  // The outer length is taken from promote.size(), which is 1 + 4 + 6 + 1 = 12 bytes. The inner
  // 4-byte length can then never disagree with it.
  const std::string stream =
      hex("e3 05 00 63 0a 0b 0c 0d") + u8(0xE3) + u16(static_cast<std::uint16_t>(promote.size())) + promote + done();
  const std::vector<Token> tokens = decode_all(stream);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(std::get<EnvChangeToken>(tokens[0]).type, static_cast<EnvChangeType>(0x63));
  EXPECT_EQ(std::get<EnvChangeToken>(tokens[1]).type, EnvChangeType::PromoteTransaction);
  EXPECT_TRUE(std::holds_alternative<DoneToken>(tokens[2]));
}

TEST(EnvChange, RoutingCarriesHostAndPort) {
  // routing is a helper from tds_bytes that builds a Routing environment change for the given host
  // and port.
  const std::vector<Token> tokens = decode_all(routing("replica.example", 14330));
  ASSERT_EQ(tokens.size(), 1u);
  const auto& env = std::get<EnvChangeToken>(tokens[0]);
  EXPECT_EQ(env.type, EnvChangeType::Routing);
  EXPECT_EQ(env.routing_host, "replica.example");
  EXPECT_EQ(env.routing_port, 14330);
}

TEST(ErrorText, TokenErrorHasTheClientForm) {
  // The fields are, in order: is_error, number, state, class, message, server, procedure and line,
  // as the expected text below bears out.
  MessageToken error{true, 18456, 1, 14, "Login failed for user 'sa'.", "TESTSQL", "", 1};
  EXPECT_EQ(token_error_text(error),
            "Token error: 'Login failed for user 'sa'.' on server TESTSQL executing  on line 1 (code: 18456, state: 1, "
            "class: 14)");
}

// ---------------------------------------------------------------------------------------------
// Broken input: a protocol error or a request for more bytes, never a crash or an over-read.

struct BrokenCase {
  // It serves as the generated test name, so the same rules apply as for TypeCase names.
  const char* name;
  std::string stream;
  const char* error_part;  // empty: NeedMore is expected
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

// The fixture adds nothing; it only binds the test to BrokenCase parameters.
class BrokenStreams : public ::testing::TestWithParam<BrokenCase> {};

// Decodes token by token until an outcome is not Decoded or the stream runs out. Only that last
// outcome is judged, so a case may start with valid tokens.
TEST_P(BrokenStreams, AreRefused) {
  const BrokenCase& c = GetParam();
  TokenDecoder decoder;
  std::size_t offset = 0;
  TokenDecoder::Outcome outcome;
  do {
    outcome = decoder.decode(std::string_view(c.stream).substr(offset));
    offset += outcome.consumed;
  } while (outcome.kind == TokenDecoder::Outcome::Kind::Decoded && offset < c.stream.size());
  // An empty error_part selects the truncation check; any other value selects a Malformed outcome.
  if (std::string(c.error_part).empty()) {
    EXPECT_EQ(outcome.kind, TokenDecoder::Outcome::Kind::NeedMore);
    // total_needed counts from the start of the view given to decode, so it must exceed the bytes
    // left after the last decoded token.
    EXPECT_GT(outcome.total_needed, c.stream.size() - offset);
  } else {
    ASSERT_EQ(outcome.kind, TokenDecoder::Outcome::Kind::Malformed);
    // error_part is matched as a substring, so a case names only the distinctive part of the
    // message.
    EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << outcome.error;
  }
}

// Each case ends in one way: a bad token or type code, a length that does not fit its type, a
// count or size past the decoder's limits, or a cut mid-token. Only the cases with an empty
// error_part expect NeedMore rather than Malformed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenStreams,
    ::testing::Values(
        BrokenCase{"unknown_token", hex("01 02 03"), "unexpected token 0x01"},
        BrokenCase{"unknown_type", u8(0x81) + u16(1) + u32(0) + u16(0) + hex("99"), "unknown data type 0x99"},
        BrokenCase{"row_without_metadata", hex("D1 01 02"), "row without column metadata"},
        BrokenCase{"intn_length_3", column_of(hex("26 04")) + u8(0xD1) + hex("03 01 02 03"), "value of 3 bytes"},
        BrokenCase{"decimal_length_6", column_of(hex("6A 09 0A 00")) + u8(0xD1) + hex("06 01 00 00 00 00 00"),
                   "value of 6 bytes"},
        BrokenCase{"guid_length_4", column_of(hex("24 10")) + u8(0xD1) + hex("04 00 00 00 00"), "value of 4 bytes"},
        BrokenCase{"plp_length_mismatch", column_of(hex("A5 FF FF")) + u8(0xD1) + u64(5) + u32(1) + "a" + u32(0),
                   "announced as 5"},
        BrokenCase{"precision_39", u8(0x81) + u16(1) + u32(0) + u16(0) + hex("6A 11 27 00"), "precision"},
        BrokenCase{"time_scale_8", u8(0x81) + u16(1) + u32(0) + u16(0) + hex("29 08"), "scale"},
        BrokenCase{"info_too_short", u8(0xAB) + u16(3) + hex("01 02 03"), "INFO token shorter"},
        BrokenCase{"info_text_past_length", u8(0xAB) + u16(8) + u32(1) + u8(1) + u8(1) + u16(200),
                   "INFO token shorter"},
        BrokenCase{"envchange_text_past_length", u8(0xE3) + u16(2) + u8(1) + u8(50), "ENVCHANGE token shorter"},
        BrokenCase{"routing_not_tcp", u8(0xE3) + u16(8) + u8(20) + u16(5) + u8(1) + u16(1) + u16(0),
                   "protocol other than TCP"},
        BrokenCase{"loginack_too_short", u8(0xAD) + u16(2) + hex("01 74"), "LOGINACK token shorter"},
        BrokenCase{"variant_bad_properties", column_of(hex("62 11 1F 00 00")) + u8(0xD1) + u32(4) + hex("38 02 00 00"),
                   "property length"},
        BrokenCase{"variant_text_inside", column_of(hex("62 11 1F 00 00")) + u8(0xD1) + u32(3) + hex("23 00 00"),
                   "inside sql_variant"},
        BrokenCase{"encrypted_column", u8(0x81) + u16(1) + u32(0) + u16(0x0800) + hex("38") + b_varchar("c"),
                   "encrypted"},
        BrokenCase{"huge_plp_chunk", column_of(hex("A5 FF FF")) + u8(0xD1) + PLP_UNKNOWN + u32(0x7FFFFFFF),
                   "larger than the client accepts"},
        BrokenCase{"huge_session_state", u8(0xE4) + u32(0xFFFFFFF0), "larger than the client accepts"},
        BrokenCase{"truncated_done", hex("FD 00 00 C1"), ""},
        BrokenCase{"truncated_row", column_of(hex("E7 20 00") + LATIN1_COLLATION) + u8(0xD1) + u16(10) + "ab", ""},
        BrokenCase{"truncated_columns", u8(0x81) + u16(500) + u32(0), ""},
        // Thousands of zero-byte columns made every row of a few bytes cost milliseconds.
        BrokenCase{"columns_beyond_a_results_limit", u8(0x81) + u16(4097) + std::string(4097, '\x1F'),
                   "a result of 4097 columns passes the 4096 a result can have"},
        BrokenCase{"one_column_too_many", u8(0x81) + u16(4097) + u32(0), "a result of 4097 columns"},
        // Within the limit, zero-byte columns still made a row of one byte cost thousands of values.
        BrokenCase{"null_type_column", column_of(hex("1F")) + u8(0xD1) + done(),
                   "a result column of NULLTYPE, which carries no data"}),
    [](const ::testing::TestParamInfo<BrokenCase>& p) { return std::string(p.param.name); });

// The widest result SQL Server can send decodes, and 0xFFFF still means "no metadata": no
// columns, not 65535 of them.
TEST(ColumnCount, TheWidestResultDecodesAndNoMetadataHasNoColumns) {
  // 4096 columns of type 0x30, one byte each as in the tinyint case. The ROW that follows is 4096
  // bytes of 7.
  std::string widest = u8(0x81) + u16(4096);
  for (int i = 0; i < 4096; ++i) widest += u32(0) + u16(0) + hex("30") + b_varchar("c");
  widest += u8(0xD1) + std::string(4096, '\x07');
  // A column count of 0xFFFF, followed by a DONE that this test never decodes.
  const std::string none = u8(0x81) + u16(0xFFFF) + done();
  TokenDecoder decoder;
  // Only the first token is decoded. Its consumed count is used to find where the ROW starts.
  TokenDecoder::Outcome columns = decoder.decode(widest);
  ASSERT_EQ(columns.kind, TokenDecoder::Outcome::Kind::Decoded) << columns.error;
  EXPECT_EQ(std::get<ColumnsToken>(columns.token).columns.size(), 4096u);
  TokenDecoder::Outcome row = decoder.decode(std::string_view(widest).substr(columns.consumed));
  ASSERT_EQ(row.kind, TokenDecoder::Outcome::Kind::Decoded) << row.error;
  EXPECT_EQ(std::get<RowToken>(row.token).values.back().to_display(), "7");
  // The same decoder is reused after the row, so the empty metadata replaces the 4096 columns held
  // from before.
  TokenDecoder::Outcome no_metadata = decoder.decode(none);
  ASSERT_EQ(no_metadata.kind, TokenDecoder::Outcome::Kind::Decoded) << no_metadata.error;
  // 3 bytes is the token byte plus the 2-byte count. No column entries are read, and the DONE is
  // left undecoded.
  EXPECT_EQ(no_metadata.consumed, 3u);
  EXPECT_TRUE(std::get<ColumnsToken>(no_metadata.token).columns.empty());
}

// A stream whose tokens need measuring piece by piece: columns with a text pointer table,
// rows with NULL bitmaps and PLP values in several chunks, a return value sent as PLP.
std::string measured_stream() {
  using enum TokenType;
  // Four nullable columns: intn "id", varbinary(max) "blob", ntext "notes" with the two-part table
  // name dbo.t, and nvarchar(max) "text".
  const std::string columns = token(COLMETADATA) + u16(4) + u32(0) + u16(1) + hex("26 04") + b_varchar("id") + u32(0) +
                              u16(1) + hex("A5 FF FF") + b_varchar("blob") + u32(0) + u16(1) + hex("63 00 10 00 00") +
                              LATIN1_COLLATION + u8(2) + us_varchar("dbo") + us_varchar("t") + b_varchar("notes") +
                              u32(0) + u16(1) + hex("E7 FF FF") + LATIN1_COLLATION + b_varchar("text");
  // The value starts with a pointer length of 16, then 16 pointer bytes and 8 further bytes. A
  // 4-byte length of 4 follows, with UTF-16 "nt".
  const std::string text_value = u8(16) + std::string(16, 'p') + std::string(8, 't') + u32(4) + ucs2("nt");
  // The ROW holds id 7, blob "abc"+"de" in two chunks, notes "nt", and text as PLP of known length
  // 6. NBCROW 0x0A makes blob and text NULL. The RETURNVALUE sends "q"+"rs" as PLP. The last
  // NBCROW, 0x0F, makes all four columns NULL, and a DONE counting 3 follows.
  return columns + token(ROW) + hex("04 07 00 00 00") + PLP_UNKNOWN + u32(3) + "abc" + u32(2) + "de" + u32(0) +
         text_value + u64(6) + u32(6) + ucs2("xyz") + u32(0) + token(NBCROW) + hex("0A") + hex("04 08 00 00 00") +
         text_value + done_in_proc(DONE_MORE | DONE_COUNT) + token(RETURNVALUE) + u16(1) + b_varchar("@out") + u8(1) +
         u32(0) + u16(0) + hex("A5 FF FF") + PLP_UNKNOWN + u32(1) + "q" + u32(2) + "rs" + u32(0) + token(NBCROW) +
         hex("0F") + done(DONE_COUNT, 3);
}

// Flattens tokens to strings: column names, each row value, name=value for return values, and
// "token N" for other tokens by variant index. The list therefore pins both the order and the kind
// of every token.
std::vector<std::string> shown(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& token : tokens) {
    if (const auto* row = std::get_if<RowToken>(&token)) {
      for (const Value& value : row->values) out.push_back(value.to_display());
    } else if (const auto* value = std::get_if<ReturnValueToken>(&token)) {
      out.push_back(value->name + "=" + value->value.to_display());
    } else if (const auto* columns = std::get_if<ColumnsToken>(&token)) {
      for (const ColumnInfo& column : columns->columns) out.push_back(column.name);
    } else {
      out.push_back("token " + std::to_string(token.index()));
    }
  }
  return out;
}

// The whole stream decoded at once is the reference. Decoding it as it grows one byte at a time
// must yield the same tokens in the same order.
TEST(MeasuredTokens, AStreamGrowingByOneByteDecodesAsTheWholeStream) {
  const std::string stream = measured_stream();
  const std::vector<Token> whole = decode_all(stream);
  EXPECT_EQ(shown(whole), (std::vector<std::string>{"id", "blob", "notes", "text", "7", "0x6162636465", "nt", "xyz",
                                                    "8", "NULL", "nt", "NULL", "token 2", "@out=0x717273", "NULL",
                                                    "NULL", "NULL", "NULL", "token 2"}));
  // One decoder, given the same front with one more byte each time, as a reply arriving in
  // one-byte pieces gives it.
  TokenDecoder decoder;
  std::vector<Token> grown;
  std::size_t offset = 0;
  // Each outer pass exposes one more byte. The inner loop decodes every token the exposed front
  // now holds, so a NeedMore must leave the decoder fit to retry the same bytes.
  for (std::size_t end = offset + 1; offset < stream.size(); ++end) {
    for (;;) {
      const std::string_view front = std::string_view(stream).substr(offset, end - offset);
      // Once every exposed byte is consumed, the front is empty and the loop moves on to expose
      // another byte.
      if (front.empty()) break;
      TokenDecoder::Outcome outcome = decoder.decode(front);
      ASSERT_NE(outcome.kind, TokenDecoder::Outcome::Kind::Malformed) << outcome.error;
      if (outcome.kind == TokenDecoder::Outcome::Kind::NeedMore) break;
      offset += outcome.consumed;
      grown.push_back(std::move(outcome.token));
    }
  }
  EXPECT_EQ(shown(grown), shown(whole));
}

// The stream is cut at every length from 0 up. For any cut, decoding must either make progress or
// ask for more than it was given, and must never report a malformed stream.
TEST(BrokenStreamsEveryPrefix, ATruncatedStreamOnlyEverAsksForMore) {
  const std::string stream = nvarchar_columns({"name", "other"}) + nvarchar_row({"alpha", "beta"}) +
                             tdstest::info("10 percent") + done_in_proc() + u8(0x81) + u16(1) + u32(0) + u16(1) +
                             hex("A5 FF FF") + b_varchar("blob") + u8(0xD1) + PLP_UNKNOWN + u32(3) + "abc" + u32(0) +
                             done(DONE_COUNT, 1);
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    // A fresh decoder per cut keeps the metadata left from one cut out of the next.
    TokenDecoder decoder;
    std::size_t offset = 0;
    for (;;) {
      // The view runs from offset to cut. The min keeps the length from underflowing, and at cut 0
      // the empty view must already produce NeedMore.
      const std::string_view rest = std::string_view(stream).substr(offset, cut - std::min(cut, offset));
      TokenDecoder::Outcome outcome = decoder.decode(rest);
      if (outcome.kind == TokenDecoder::Outcome::Kind::Decoded) {
        // A Decoded outcome must consume bytes, or the loop would never finish.
        ASSERT_GT(outcome.consumed, 0u);
        offset += outcome.consumed;
        if (offset >= cut) break;
        continue;
      }
      ASSERT_EQ(outcome.kind, TokenDecoder::Outcome::Kind::NeedMore) << "cut at " << cut << ": " << outcome.error;
      ASSERT_GT(outcome.total_needed, rest.size());
      break;
    }
  }
}

}  // namespace
}  // namespace engine::tds
