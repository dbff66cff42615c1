// The fixture around the test peer: start-up, failures, the record it keeps and its end.
#include "test_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// Each case feeds one object to json_string_member and compares the optional result, covering
// escapes, surrogate pairs, raw UTF-8, nested look-alike keys, non-string values and malformed
// text.
TEST(JsonStringMember, ReadsTopLevelStringsOnly) {
  struct Case {
    const char* json;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"kind": "batch", "sql": "SELECT 1"})", "sql", "SELECT 1"},
      {R"({"sql": "a\"b\\c\/d\n\t\r\b\f"})", "sql", "a\"b\\c/d\n\t\r\b\f"},
      {R"({"sql": "caf\u00e9 \u2603 \ud83d\ude00"})", "sql", "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80"},
      {"{\"sql\": \"raw \xc3\xa9\"}", "sql", "raw \xc3\xa9"},
      {R"({"nested": {"sql": "inner"}, "list": [1, "x", {"a": null}], "ok": true, "sql": "outer"})", "sql", "outer"},
      {R"({"kind": "login7", "integrated": false})", "sql", std::nullopt},
      {R"({"sql": 5})", "sql", std::nullopt},
      {R"({"sql": "unterminated)", "sql", std::nullopt},
      {R"({})", "sql", std::nullopt},
      {R"(not json)", "sql", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testpeer::json_string_member(c.json, c.key), c.want) << c.json;
  }
}

// Each scenario must make the constructor throw, and the message must contain the reason the peer
// wrote to its standard error.
TEST(TestPeer, RefusesABadScenarioWithThePeersReason) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"bogus": 1})", "unknown scenario keys: bogus"},
      {R"({"replies": [{"match": "x", "tokens": [{"columns": [{"name": "a", "type": "nope"}]}]}]})",
       "unknown column type"},
      {"{not json", "bad scenario"},
  };
  for (const auto& [scenario, reason] : cases) {
    try {
      testpeer::Peer peer(scenario);
      // Reached only if the constructor returned normally.
      ADD_FAILURE() << "started with " << scenario;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

// Returns true when a TCP connect to the loopback port succeeds, meaning something is listening
// there.
bool accepts_connections(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The port is read inside the scope so that it can be probed again after the destructor has killed
// the peer.
TEST(TestPeer, ListensUntilDestroyed) {
  uint16_t port = 0;
  {
    testpeer::Peer peer("{}");
    port = peer.port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(peer.address(), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(accepts_connections(port));
    EXPECT_TRUE(peer.requests().empty());
  }
  EXPECT_FALSE(accepts_connections(port));
}

// A real client (FreeTDS tsql) sends batches; the fixture hands back exactly what was sent.
TEST(TestPeer, RecordsWhatARealClientSent) {
  // The scenario accepts a login of sa with password pw.
  testpeer::Peer peer(R"({"logins": {"sa": "pw"}})");
  // The folder name includes the process id and the peer's port so that concurrent runs do not
  // share it.
  const fs::path dir =
      fs::temp_directory_path() / ("test-peer-test-" + std::to_string(getpid()) + "-" + std::to_string(peer.port()));
  fs::create_directories(dir);
  {
    std::ofstream conf(dir / "freetds.conf");
    conf << "[global]\n\ttds version = 7.4\n\tencryption = require\n";
    std::ofstream script(dir / "script.sql");
    // The batches exercise doubled quotes, non-ASCII text, a backslash, a tab and a doubled ]] in
    // an identifier, and each "go" line ends one batch.
    script << "SELECT 'it''s' AS \"q\", N'caf\xc3\xa9 \xe2\x98\x83' -- \\ back\tslash\ngo\n"
           << "ALTER DATABASE [a]]b] SET MULTI_USER;\ngo\nexit\n";
  }
  // FREETDSCONF points tsql at the config above, which asks for TDS 7.4 with required encryption,
  // and timeout bounds the run at 30 seconds.
  const std::string command = "FREETDSCONF='" + (dir / "freetds.conf").string() +
                              "' LC_ALL=C.UTF-8 timeout 30 tsql -H 127.0.0.1 -p " + std::to_string(peer.port()) +
                              " -U sa -P pw < '" + (dir / "script.sql").string() + "' > /dev/null 2>&1";
  int rc = std::system(command.c_str());
  fs::remove_all(dir);
  // The peer's standard error is shown when tsql fails.
  ASSERT_EQ(rc, 0) << peer.log();

  const auto requests = peer.requests();
  // Expects one login record followed by the two batches.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(testpeer::json_string_member(requests[0], "kind"), "login7");
  EXPECT_EQ(testpeer::json_string_member(requests[0], "user"), "sa");
  // The recorded login line must not contain the password.
  EXPECT_EQ(requests[0].find("pw"), std::string::npos) << requests[0];
  // Each statement keeps the newline that came before its "go" line.
  EXPECT_EQ(peer.statements(),
            (std::vector<std::string>{"SELECT 'it''s' AS \"q\", N'caf\xc3\xa9 \xe2\x98\x83' -- \\ back\tslash\n",
                                      "ALTER DATABASE [a]]b] SET MULTI_USER;\n"}));
  EXPECT_EQ(peer.log(), "");
}

}  // namespace
