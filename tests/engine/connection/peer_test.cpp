// The client, the connection and the database list end to end against the scripted TDS
// test peer over real TLS on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>

#include "engine/connection/connection.h"
#include "engine/connection/database_list.h"
#include "test_peer.h"

namespace engine {
namespace {

using testpeer::Peer;

// The two blanks after "executing" surround an empty procedure name. The 824 case below fills that
// place with "p" and its line with 7.
const std::string LOGIN_FAILED =
    "SQL Server login handshake error: Token error: 'Login failed for user 'sa'.' on server TESTSQL executing  on "
    "line 1 (code: 18456, state: 1, class: 14)";

// Builds the peer's JSON scenario with the one login sa/Secret#1 and the server name TESTSQL that
// every error text quotes. Any further members are spliced in before the closing brace. For
// example, scenario("") gives {"logins": {"sa": "Secret#1"}, "server_name": "TESTSQL"}, while
// scenario(R"("databases": [])") adds ", "databases": []" just before the last brace.
std::string scenario(const std::string& rest) {
  return R"({"logins": {"sa": "Secret#1"}, "server_name": "TESTSQL")" + (rest.empty() ? "" : ", " + rest) + "}";
}

// Logs in to master as sa. On failure it records a non-fatal test failure together with the peer's
// log and returns nullptr, so every caller must ASSERT_TRUE the result before dereferencing it.
ConnectedClient connect(const Peer& peer) {
  auto connected = connect_to_server({peer.address(), "sa", "Secret#1", std::string(MASTER_DATABASE), false});
  if (!connected.ok()) {
    ADD_FAILURE() << connected.error().text << "\n" << peer.log();
    return nullptr;
  }
  return std::move(connected.value());
}

// Every value of every row to the end of the current response, shown as text.
std::vector<std::string> shown_values(tds::Client& client, const Peer& peer) {
  // Reads items until next_item reports the end of the response or an error. Items that are not
  // rows, such as column descriptions and done markers, add nothing.
  std::vector<std::string> shown;
  for (;;) {
    auto item = client.next_item();
    if (!item.ok()) {
      ADD_FAILURE() << item.error() << "\n" << peer.log();
      break;
    }
    // An ok result that holds no item marks the end of the current response; it is not an error.
    if (!item.value()) break;
    if (auto* row = std::get_if<tds::Row>(&*item.value())) {
      for (const tds::Value& value : row->values) shown.push_back(value.to_display());
    }
  }
  return shown;
}

// The names mix blanks, quotes, brackets and non-ASCII text. They must come back in the scenario's
// order ("Zeta" before "alpha beta", so nothing sorts them) and byte for byte.
TEST(PeerDatabaseList, NamesComeInServerOrderExactlyAsStored) {
  // The escaped literals must equal the bytes the peer sends for the JSON names. The string is
  // split after "\xC3\x9C" because a hex escape would otherwise swallow the following "b" and "e"
  // as further hex digits.
  const std::vector<std::string> names = {"Zeta",
                                          "alpha beta",
                                          "it's \"quoted\"",
                                          "[brackets]",
                                          " padded ",
                                          "\xC3\x9C"
                                          "ber M\xC3\xBCnchen",
                                          "\xE6\x97\xA5\xE6\x9C\xAC",
                                          "a]b[c"};
  Peer peer(scenario(
      R"("databases": ["Zeta", "alpha beta", "it's \"quoted\"", "[brackets]", " padded ", "Über München", "日本", "a]b[c"])"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_TRUE(listed.ok()) << listed.error() << "\n" << peer.log();
  EXPECT_EQ(listed.value(), names);
  // Exactly one statement, LIST_DATABASES_SQL, reaches the peer, so listing needs no setup
  // statements.
  EXPECT_EQ(peer.statements(), std::vector<std::string>{std::string(LIST_DATABASES_SQL)});
  const std::vector<std::string> requests = peer.requests();
  // list_user_databases is given no database, so the first recorded request must ask for master as
  // user sa.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(testpeer::json_string_member(requests[0], "database"), "master");
  EXPECT_EQ(testpeer::json_string_member(requests[0], "user"), "sa");
}

TEST(PeerDatabaseList, LocalhostWithAPortIsResolvedAndEachAddressTried) {
  // The peer listens on 127.0.0.1 only; the resolver may give ::1 first, which refuses.
  Peer peer(scenario(R"("databases": ["x"])"));
  // Each spelling of the local machine gets the peer's port appended. The assertion message names
  // the host, so a failure shows which spelling broke.
  for (const std::string host : {"localhost", "LOCALHOST", "."}) {
    auto listed = list_user_databases(host + ":" + std::to_string(peer.port()), "sa", "Secret#1", false);
    ASSERT_TRUE(listed.ok()) << host << ": " << listed.error();
    EXPECT_EQ(listed.value(), std::vector<std::string>{"x"});
  }
}

// An empty databases array is a success with an empty vector, not an error.
TEST(PeerDatabaseList, NoUserDatabaseIsAnEmptyList) {
  Peer peer(scenario(R"("databases": [])"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed.value().empty());
}

// Each name is 44 characters long, so 300 of them far exceed the 512-byte packets the peer is told
// to use. The client must join the reply from many packets.
TEST(PeerDatabaseList, SmallPacketsAndManyNamesAreReassembled) {
  std::string list;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("database_with_a_rather_long_name_number_" + std::to_string(1000 + i));
    // Builds the JSON array body. The first name gets only its opening quote and every later one a
    // leading comma, giving "a", "b", and so on.
    list += (i ? ", \"" : "\"") + names.back() + "\"";
  }
  Peer peer(scenario(R"("packet_size": 512, "databases": [)" + list + "]"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_TRUE(listed.ok()) << listed.error() << "\n" << peer.log();
  EXPECT_EQ(listed.value(), names);
}

// The scripted reply puts a null between two names. The list drops the null and keeps a and b in
// order.
TEST(PeerDatabaseList, NullNamesAreSkipped) {
  Peer peer(scenario(R"("replies": [{"match": "sys.databases", "tokens": [
      {"columns": [{"name": "name", "type": "nvarchar", "length": 128}]},
      {"rows": [["a"], [null], ["b"]]}, {"done": {}}]}])"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_TRUE(listed.ok()) << listed.error() << "\n" << peer.log();
  EXPECT_EQ(listed.value(), (std::vector<std::string>{"a", "b"}));
}

// An error that comes before any result set is reported with the "Query failed: " prefix.
TEST(PeerDatabaseList, ServerErrorsBeforeAndAfterTheResultSet) {
  {
    Peer peer(scenario(R"("replies": [{"match": "sys.databases", "tokens": [
        {"error": {"number": 229, "class": 14, "message": "The SELECT permission was denied."}}, {"done": {}}]}])"));
    auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(),
              "Query failed: Token error: 'The SELECT permission was denied.' on server TESTSQL executing  on line 1 "
              "(code: 229, state: 1, class: 14)");
  }
  {
    Peer peer(scenario(R"("replies": [{"match": "sys.databases", "tokens": [
        {"columns": [{"name": "name", "type": "nvarchar", "length": 128}]}, {"row": ["a"]},
        {"error": {"number": 824, "class": 24, "message": "I/O error.", "procedure": "p", "line": 7}},
        {"done": {}}]}])"));
    auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(),
              "Token error: 'I/O error.' on server TESTSQL executing p on line 7 (code: 824, state: 1, class: 24)");
  }
}

// The most databases a server can hold still make a list; a server that sends more (here:
// names without end, short ones or long ones) gets a client error, and the connection is
// dropped instead of the list growing until the process is killed.
TEST(PeerDatabaseList, TheMostDatabasesAServerCanHoldAreListed) {
  std::string list;
  // The names are the decimals 0 through MAX_LISTED_DATABASES - 1. The last name must therefore be
  // "32766", which ties the bound to the 32767 rows that the error text quotes.
  for (std::size_t i = 0; i < MAX_LISTED_DATABASES; ++i) {
    list += (i ? ", \"" : "\"") + std::to_string(i) + "\"";
  }
  Peer peer(scenario(R"("databases": [)" + list + "]"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_TRUE(listed.ok()) << listed.error() << "\n" << peer.log();
  EXPECT_EQ(listed.value().size(), MAX_LISTED_DATABASES);
  EXPECT_EQ(listed.value().back(), "32766");
}

TEST(PeerDatabaseList, AnEndlessListStopsAtItsBoundAndDropsTheConnection) {
  // One scenario uses the peer's default names and one uses 4000-character names, so the bound is
  // met with both short and long names.
  for (const char* endless : {"true", R"({"name_length": 4000})"}) {
    SCOPED_TRACE(endless);
    Peer peer(scenario(std::string(R"("endless_databases": )") + endless));
    auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
    ASSERT_FALSE(listed.ok());
    // Checking both the constant and the literal pins the constant's exact text.
    EXPECT_EQ(listed.error(), DATABASE_LIST_TOO_LONG);
    EXPECT_EQ(listed.error(), "Protocol error: the database list passes 32767 rows or 12582528 bytes of names");
    // The peer notices that the client went away and stops sending.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (peer.log().find("endless list stopped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(peer.log().find("endless list stopped"), std::string::npos) << peer.log();
  }
}

// The peer's log names the given event once the client has gone away and the peer stopped.
void expect_peer_stopped(const Peer& peer, const std::string& event) {
  // The same polling as in the endless-list test: every 20 ms, giving up after 20 s, then one last
  // check that prints the whole log on failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (peer.log().find(event) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(peer.log().find(event), std::string::npos) << peer.log();
}

// A server that sends a message nobody asked for would shift every later reply by one: the
// list would read the stray DONE as its answer and come back empty.
TEST(PeerUnsolicited, AMessageAfterTheLoginFailsTheListWithAProtocolError) {
  // The stray message follows the login response, so the login itself fails. The empty
  // statements() list shows that the list query was never sent.
  Peer peer(scenario(R"("databases": ["a", "b"], "unsolicited": {"after_login": true})"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(),
            "SQL Server login handshake error: Protocol error: unexpected data after the login response");
  EXPECT_TRUE(peer.statements().empty());
}

// In the same write as the reply (already read with it), or in a write of its own that
// arrives while the client is idle between two statements, as a server's own message would.
TEST(PeerUnsolicited, AMessageAfterAReplyBreaksTheConnectionBeforeTheNextStatement) {
  // Each case pairs a trace name with the JSON that tells the peer where to put its unsolicited
  // DONE.
  struct Case {
    const char* name;
    const char* point;
  } cases[] = {
      {"in the reply's write", R"({"after_reply": 0})"},
      {"in a later write", R"({"after_reply": 0, "later_ms": 100})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(scenario(R"("unsolicited": )" + std::string(c.point) + R"(, "replies": [{"match": "RESTORE", "tokens": [
      {"error": {"number": 3201, "message": "Cannot open backup device."}}, {"done": {}}]}])"));
    ConnectedClient client = connect(peer);
    ASSERT_TRUE(client);
    ASSERT_TRUE(execute_batch(*client, "ALTER DATABASE [x] SET SINGLE_USER").ok());
    // Waiting for the peer's log makes sure the stray DONE was sent before RESTORE is tried, so
    // the later-write case cannot race.
    expect_peer_stopped(peer, "unsolicited DONE sent");  // it has left the peer before the next statement
    const common::Status restored = execute_batch(*client, "RESTORE DATABASE [x]");
    ASSERT_FALSE(restored.ok());
    // The client notices data already waiting before it sends, and it refuses to send. That is why
    // only ALTER appears in the statements the peer received.
    EXPECT_EQ(restored.error(), "Protocol error: unexpected data from the server before a request");
    EXPECT_EQ(peer.statements(), std::vector<std::string>{"ALTER DATABASE [x] SET SINGLE_USER"});
  }
}

// SQL Server never asks for a new TLS handshake. The request ends the connection with one
// text wherever the client meets it: before it sends its next request, or while it reads a
// reply. Either way nothing more is sent and every later call gives the same text.
TEST(PeerRenegotiation, ARequestForANewHandshakeGivesOneTextWhereverItIsMet) {
  const std::string refused =
      "Error forming TLS connection: the server asked for a TLS renegotiation, which the client refuses";
  struct Case {
    const char* name;
    const char* point;
    std::vector<std::string> statements;  // what the peer received
  } cases[] = {
      {"between requests", R"({"after_reply": 0})", {"ALTER DATABASE [x] SET SINGLE_USER"}},
      {"during a reply", R"({"before_reply": 1})", {"ALTER DATABASE [x] SET SINGLE_USER", "RESTORE DATABASE [x]"}},
  };
  // Between requests, the renegotiation follows ALTER's reply, so RESTORE is never sent. During a
  // reply, it comes before the second reply, so RESTORE reaches the peer first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(scenario(std::string(R"("renegotiate": )") + c.point));
    ConnectedClient client = connect(peer);
    ASSERT_TRUE(client);
    ASSERT_TRUE(execute_batch(*client, "ALTER DATABASE [x] SET SINGLE_USER").ok());
    const common::Status restored = execute_batch(*client, "RESTORE DATABASE [x]");
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), refused) << peer.log();
    // A third call after the failure returns the same text. The statements check shows that it
    // sent nothing.
    const common::Status next = execute_batch(*client, "ALTER DATABASE [x] SET MULTI_USER");
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), refused);
    EXPECT_EQ(peer.statements(), c.statements);
  }
}

// A hostile server's reply costs the client a bounded amount of work, and the client ends it
// with a clear text.
TEST(PeerHostileReplies, AResultWiderThanSqlServerAllowsIsRefusedAtItsDescription) {
  std::string columns;
  // 4097 tinyint columns, one more than the 4096 in the error text. The peer then streams rows
  // without end, so the client has to stop at the column description.
  for (int i = 0; i < 4097; ++i) columns += (i ? "," : "") + std::string(R"({"type": "tinyint"})");
  Peer peer(scenario(R"("endless_rows": {"match": "sys.databases", "columns": [)" + columns + "]}"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Query failed: Protocol error: a result of 4097 columns passes the 4096 a result can have");
  // The peer's log shows that it stopped sending once the client had left.
  expect_peer_stopped(peer, "endless rows stopped");
}

TEST(PeerHostileReplies, ATlsHandshakeWithoutEndIsCutOff) {
  // The peer's handshake never ends. The client stops at the byte bound quoted in the error and
  // reports it under the login-handshake prefix.
  Peer peer(scenario(R"("endless_handshake": true)"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(),
            "SQL Server login handshake error: Error forming TLS connection: handshake failed: the server's handshake "
            "passes 1048576 bytes");
  expect_peer_stopped(peer, "endless handshake stopped");
}

TEST(PeerLogin, WrongPasswordIsTheServersRefusal) {
  Peer peer(scenario(""));
  // Both entry points give the same LOGIN_FAILED text; connect_to_server also sets kind
  // LoginFailed.
  auto connected = connect_to_server({peer.address(), "sa", "wrong", "master", false});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, ConnectErrorKind::LoginFailed);
  EXPECT_EQ(connected.error().text, LOGIN_FAILED);
  auto listed = list_user_databases(peer.address(), "sa", "wrong", false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), LOGIN_FAILED);
}

TEST(PeerLogin, EmptyPasswordIsSentAsEmpty) {
  // This skips scenario(): the only login is "blank" with an empty password, and no server name is
  // set. Success shows that the empty password reached the peer and matched.
  Peer peer(R"({"logins": {"blank": ""}, "databases": ["x"]})");
  auto listed = list_user_databases(peer.address(), "blank", "", false);
  ASSERT_TRUE(listed.ok()) << listed.error() << "\n" << peer.log();
  EXPECT_EQ(listed.value(), std::vector<std::string>{"x"});
}

TEST(PeerLogin, ServerWithoutEncryptionIsRefused) {
  Peer peer(scenario(R"("encryption": "not_supported", "databases": ["x"])"));
  // The refusal counts as LoginFailed. The loop below checks every recorded request, so no login7
  // request went out before the refusal.
  auto connected = connect_to_server({peer.address(), "sa", "Secret#1", "master", false});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, ConnectErrorKind::LoginFailed);
  EXPECT_EQ(connected.error().text,
            "SQL Server login handshake error: Error forming TLS connection: the server does not support encryption");
  for (const std::string& request : peer.requests()) {
    EXPECT_NE(testpeer::json_string_member(request, "kind"), "login7") << "a login went out in the clear";
  }
}

TEST(PeerLogin, RoutingIsReportedAndNotFollowed) {
  Peer peer(scenario(R"("routing": {"host": "replica.example.net", "port": 14333})"));
  // The routing answer makes connect fail rather than return a client. The error text quotes the
  // target as host:port in backticks.
  auto connected = connect_to_server({peer.address(), "sa", "Secret#1", "master", false});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, ConnectErrorKind::LoginFailed);
  EXPECT_EQ(connected.error().text,
            "SQL Server login handshake error: Server requested a connection to an alternative address: "
            "`replica.example.net:14333`");
}

TEST(PeerBatches, ASlowRestoreReplyIsReadToItsRealEnd) {
  std::string tokens;
  // Ten progress messages from 10 to 100 percent, each followed by a DONEINPROC and a 40 ms pause,
  // make the reply last at least 400 ms.
  for (int percent = 10; percent <= 100; percent += 10) {
    tokens += R"({"info": {"number": 3211, "message": ")" + std::to_string(percent) +
              R"( percent processed."}}, {"doneinproc": {}}, {"sleep_ms": 40}, )";
  }
  Peer peer(scenario(R"("replies": [{"match": "RESTORE", "tokens": [)" + tokens +
                     R"({"info": {"number": 3014, "message": "RESTORE DATABASE successfully processed."}},
                         {"done": {}}]}])"));
  ConnectedClient client = connect(peer);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  const common::Status restored = execute_batch(*client, "RESTORE DATABASE [x] FROM DISK = N'/tmp/x.bak'");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(restored.ok()) << restored.error();
  // Taking at least 400 ms shows the client read on to the final DONE instead of stopping at an
  // earlier DONEINPROC.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  // The following batch succeeds and both statements reach the peer in order. So nothing of the
  // RESTORE reply was left over to be read as the next answer.
  ASSERT_TRUE(execute_batch(*client, "ALTER DATABASE [x] SET MULTI_USER").ok());
  EXPECT_EQ(peer.statements(), (std::vector<std::string>{"RESTORE DATABASE [x] FROM DISK = N'/tmp/x.bak'",
                                                         "ALTER DATABASE [x] SET MULTI_USER"}));
}

TEST(PeerBatches, AFailedBatchReportsTheFirstErrorAndTheNextBatchWorks) {
  // The RESTORE reply holds two errors, each with its own DONE. Only the first one, 3201, is
  // reported.
  Peer peer(scenario(R"("replies": [{"match": "RESTORE", "tokens": [
      {"error": {"number": 3201, "class": 16, "message": "Cannot open backup device."}}, {"done": {}},
      {"error": {"number": 3013, "class": 16, "message": "RESTORE DATABASE is terminating abnormally."}},
      {"done": {}}]},
    {"match": "SELECT 1", "tokens": [{"columns": [{"name": "n", "type": "int"}]}, {"row": [1]}, {"done": {}}]}])"));
  ConnectedClient client = connect(peer);
  ASSERT_TRUE(client);
  const common::Status failed = execute_batch(*client, "RESTORE DATABASE [x]");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Token error: 'Cannot open backup device.' on server TESTSQL executing  on line 1 (code: 3201, state: 1, "
            "class: 16)");
  // Running SELECT 1 on the same client after the failure shows that the rest of the failed reply
  // was read off. Its one row displays as "1".
  ASSERT_TRUE(client->simple_query("SELECT 1").ok());
  EXPECT_EQ(shown_values(*client, peer), std::vector<std::string>{"1"});
}

TEST(PeerBatches, ParameterisedQueryGoesAsSpExecutesql) {
  // This reply matches only an rpc request whose text starts with "SELECT name". A plain batch
  // would not receive it.
  Peer peer(scenario(R"("replies": [{"match": "SELECT name", "kind": "rpc", "tokens": [
      {"columns": [{"name": "name", "type": "nvarchar", "length": 128}]}, {"row": ["n\u00e9"]}, {"done": {}}]}])"));
  ConnectedClient client = connect(peer);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->parameterised_query("SELECT name FROM t WHERE x = N'\xC3\xA9'").ok());
  EXPECT_EQ(shown_values(*client, peer), std::vector<std::string>{"n\xC3\xA9"});
  const std::vector<std::string> requests = peer.requests();
  // The two requests are the login and then the rpc call. The rpc names sp_executesql and carries
  // the query text unchanged, non-ASCII bytes included.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testpeer::json_string_member(requests[1], "kind"), "rpc");
  EXPECT_EQ(testpeer::json_string_member(requests[1], "proc"), "sp_executesql");
  EXPECT_EQ(testpeer::json_string_member(requests[1], "sql"), "SELECT name FROM t WHERE x = N'\xC3\xA9'");
}

TEST(PeerBatches, ValuesOfManyTypesFromAnIndependentEncoder) {
  // One column of each type, each with the exact display text the client must produce. Some
  // examples: the null bigint shows as "NULL", the varbinary as "0x00FF10" (upper case with a 0x
  // prefix), bit true as "1", and float 1.5 as "1.5".
  Peer peer(scenario(R"("replies": [{"match": "SELECT", "tokens": [
      {"columns": [{"name": "i", "type": "int"}, {"name": "b", "type": "bigint", "nullable": true},
                   {"name": "d", "type": "decimal", "precision": 38, "scale": 4},
                   {"name": "m", "type": "money"}, {"name": "dt", "type": "datetime"},
                   {"name": "d2", "type": "datetime2", "scale": 7}, {"name": "g", "type": "uniqueidentifier"},
                   {"name": "v", "type": "varchar", "length": 20}, {"name": "x", "type": "nvarchar", "length": "max"},
                   {"name": "bin", "type": "varbinary", "length": 8}, {"name": "f", "type": "float"},
                   {"name": "bit", "type": "bit"}, {"name": "dd", "type": "date"}, {"name": "t", "type": "time", "scale": 3}]},
      {"nbcrow": [-7, null, "-12345678901234567890123456789012.3456", "1234.5678", "2024-02-29 12:34:56.790",
                  "2024-02-29 12:34:56.1234567", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "caf\u00e9",
                  "long text", "00ff10", 1.5, true, "0001-01-01", "23:59:59.999"]},
      {"done": {}}]}])"));
  ConnectedClient client = connect(peer);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->simple_query("SELECT everything").ok());
  EXPECT_EQ(shown_values(*client, peer),
            (std::vector<std::string>{"-7", "NULL", "-12345678901234567890123456789012.3456", "1234.5678",
                                      "2024-02-29 12:34:56.790", "2024-02-29 12:34:56.1234567",
                                      "6F9619FF-8B86-D011-B42D-00C04FC964FF", "caf\xC3\xA9", "long text", "0x00FF10",
                                      "1.5", "1", "0001-01-01", "23:59:59.999"}));
}

// The connection dropped at each point gives an error text, never a hang (each test has a
// CTest time limit) and never a success that did not happen.
struct DropCase {
  // name is shown in test names, fault is the peer's JSON for where to drop the connection, and
  // expected_prefix is the start of the error. Only the start is compared.
  const char* name;
  const char* fault;
  const char* expected_prefix;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

// Value-parameterised over DropCase, with one instance per drop point.
class PeerDrops : public ::testing::TestWithParam<DropCase> {};

TEST_P(PeerDrops, GiveAnErrorText) {
  Peer peer(scenario(std::string(R"("databases": ["a"], "fault": )") + GetParam().fault));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_FALSE(listed.ok());
  // rfind with position 0 can only find the prefix at the very start, so a result of 0 means the
  // error starts with expected_prefix.
  EXPECT_EQ(listed.error().rfind(GetParam().expected_prefix, 0), 0u) << listed.error();
}

// Drops before the login has completed carry the login-handshake prefix, and drops after it carry
// "Query failed: ". The lambda names each instance after its case name.
INSTANTIATE_TEST_SUITE_P(
    Points, PeerDrops,
    ::testing::Values(
        DropCase{"after_prelogin", R"({"after_prelogin": true})",
                 "SQL Server login handshake error: An error occured during the attempt of performing I/O: "},
        DropCase{"in_tls_handshake", R"({"in_tls_handshake": true})",
                 "SQL Server login handshake error: An error occured during the attempt of performing I/O: "},
        DropCase{"after_login", R"({"after_login": true})",
                 "Query failed: An error occured during the attempt of performing I/O: "},
        DropCase{"before_reply", R"({"before_reply": 0})",
                 "Query failed: An error occured during the attempt of performing I/O: "}),
    [](const ::testing::TestParamInfo<DropCase>& p) { return std::string(p.param.name); });

TEST(PeerDropsMidReply, AReplyCutAfterItsFirstRowIsAnIoErrorOfTheStream) {
  // The reply is closed after its first row. The error then starts directly with the I/O text,
  // without the "Query failed: " prefix that a drop before the reply gets.
  Peer peer(scenario(R"("replies": [{"match": "sys.databases", "tokens": [
      {"columns": [{"name": "name", "type": "nvarchar", "length": 128}]}, {"row": ["a"]}, {"sleep_ms": 10},
      {"close": true}]}])"));
  auto listed = list_user_databases(peer.address(), "sa", "Secret#1", false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().rfind("An error occured during the attempt of performing I/O: ", 0), 0u) << listed.error();
}

TEST(PeerDropsMidReply, AfterAnsweredReplyTheNextBatchFails) {
  // The peer drops the connection after its first reply. The first batch succeeds, and the second
  // one fails with the I/O error text.
  Peer peer(scenario(R"("fault": {"after_reply": 0})"));
  ConnectedClient client = connect(peer);
  ASSERT_TRUE(client);
  ASSERT_TRUE(execute_batch(*client, "ALTER DATABASE [x] SET SINGLE_USER").ok());
  const common::Status second = execute_batch(*client, "RESTORE DATABASE [x]");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().rfind("An error occured during the attempt of performing I/O: ", 0), 0u) << second.error();
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// engine-probe list: the names on standard output and status 0, or "ERROR: " and status 1.
std::pair<int, std::string> run_probe(const std::string& arguments) {
  // "2>&1" joins standard error to the captured output, so an "ERROR: " line is read just like the
  // names.
  const std::string command = std::string(ENGINE_PROBE_PATH) + " list " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A process that did not exit normally, for example one killed by a signal, yields -1 instead of
  // an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ProbeList, PrintsNamesOrTheError) {
  Peer peer(scenario(R"("databases": ["one", "two words"])"));
  // A success prints exactly one name per line with status 0. The wrong password gives status 1
  // and the login error after "ERROR: ", which shows that "false" is accepted in the last place
  // too.
  EXPECT_EQ(run_probe(peer.address() + " sa 'Secret#1' 0"), (std::pair<int, std::string>{0, "one\ntwo words\n"}));
  EXPECT_EQ(run_probe(peer.address() + " sa wrong false"),
            (std::pair<int, std::string>{1, "ERROR: " + LOGIN_FAILED + "\n"}));
}

}  // namespace
}  // namespace engine
