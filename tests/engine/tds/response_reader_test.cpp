// The response reader on its own: bytes in, items out, with no transport at all.
#include "engine/tds/response_reader.h"

#include <gtest/gtest.h>

#include "tds_bytes.h"

namespace engine::tds {
namespace {

using namespace tdstest;

// Feeds `bytes` one byte per request for more; what the reader handed out, in order.
std::vector<std::string> read_all(ResponseReader& reader, std::string_view bytes, std::size_t& fed) {
  // Collects one string per thing handed out: the first column name of a ColumnsDescription, the
  // first value of a Row, a Failed's error text, or "end" for any other alternative; a ResultItem
  // of another kind adds nothing.
  std::vector<std::string> seen;
  // Each call begins a new response on the same reader, so the second exchange in a test reuses
  // the reader left by the first.
  reader.start();
  while (reader.open()) {
    ResponseReader::Next next = reader.next();
    if (std::holds_alternative<ResponseReader::NeedBytes>(next)) {
      // When the bytes run out while the reader still asks for more, this returns early; the
      // caller then sees `fed` short of the input size.
      if (fed == bytes.size()) return seen;
      // Hands over exactly one byte and advances `fed`, so every token is split across as many
      // feed calls as it has bytes.
      reader.feed(bytes.substr(fed++, 1));
    } else if (const auto* item = std::get_if<ResultItem>(&next)) {
      if (const auto* columns = std::get_if<ColumnsDescription>(item))
        seen.push_back("columns " + columns->columns[0].name);
      if (const auto* row = std::get_if<Row>(item)) seen.push_back("row " + row->values[0].to_display());
    } else if (const auto* failed = std::get_if<ResponseReader::Failed>(&next)) {
      // Only a failure that breaks the connection gets the " (broken)" suffix.
      seen.push_back(failed->error.text() + (failed->breaks_connection ? " (broken)" : ""));
    } else {
      seen.push_back("end");
    }
  }
  return seen;
}

TEST(ResponseReader, BytesInOneAtATimeGiveTheItemsTheSessionChangesAndTheServerError) {
  SessionState session;
  ResponseReader reader(session);
  // A packet size of 9 leaves 9 - 8 = 1 payload byte per packet, so every payload byte comes in
  // its own packet header.
  const std::string bytes = packets(PacketType::TabularResult,
                                    packet_size_change(8192) + nvarchar_columns({"n"}) + nvarchar_row({"a"}) +
                                        nvarchar_row({"b"}) + error(50000, "late") + done(DONE_ERROR),
                                    9);  // one payload byte per packet
  std::size_t fed = 0;
  // The server error arrives as a Failed that does not break the connection, and no "end" follows
  // it. The double space in the text comes from the empty procedure name.
  EXPECT_EQ(read_all(reader, bytes, fed),
            (std::vector<std::string>{"columns n", "row a", "row b",
                                      "Token error: 'late' on server TESTSQL executing  on line 1 (code: 50000, "
                                      "state: 1, class: 16)"}));
  EXPECT_EQ(fed, bytes.size());
  // The ENVCHANGE at the start of the reply has already updated the shared session while the rows
  // were being read.
  EXPECT_EQ(session.packet_size, 8192u);

  // The next response on the same reader.
  const std::string next = packets(PacketType::TabularResult, done());
  fed = 0;
  EXPECT_EQ(read_all(reader, next, fed), std::vector<std::string>{"end"});
}

TEST(ResponseReader, ABrokenReplyIsAFailureThatBreaksTheConnection) {
  SessionState session;
  ResponseReader reader(session);
  std::size_t fed = 0;
  // A packet size of 100 is refused, and that refusal breaks the connection.
  EXPECT_EQ(read_all(reader, packets(PacketType::TabularResult, packet_size_change(100) + done()), fed),
            std::vector<std::string>{"Protocol error: invalid packet size '100' (broken)"});
  fed = 0;
  EXPECT_EQ(read_all(reader, packets(PacketType::TabularResult, hex("17")), fed),
            std::vector<std::string>{"Protocol error: unexpected token 0x17 (broken)"});
}

}  // namespace
}  // namespace engine::tds
