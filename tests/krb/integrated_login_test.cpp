// Integrated login end to end: a local KDC, a ticket from kinit, the TDS test peer checking the
// client's SPNEGO token with its service keytab, and the engine's database list on top.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection/database_list.h"
#include "local_kdc.h"
#include "test_peer.h"

namespace {

using testkdc::LocalKdc;

const std::vector<std::string> kDatabases = {"Sales", "Stock"};

std::string scenario(const std::string& keytab) {
  return R"({"databases": ["Sales", "Stock"], "keytab": ")" + keytab + R"("})";
}

struct ProbeRun {
  int status = -1;
  std::string output;  // stdout and stderr together
};

ProbeRun run_probe(const std::vector<std::string>& args) {
  std::string command = "'" ENGINE_PROBE "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1 </dev/null";
  ProbeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char chunk[4096];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class IntegratedLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kdc_ = std::make_unique<LocalKdc>();
    alice_ = kdc_->add_user("alice");
  }
  static void TearDownTestSuite() { kdc_.reset(); }

  // A peer whose keytab holds the key of MSSQLSvc/localhost:PORT, the name a client derives
  // from "localhost:PORT". The principal exists only once the peer has its port.
  void SetUp() override {
    kdc_->use_ccache(alice_);
    const std::string keytab = kdc_->folder() + "/peer-" + std::to_string(++peers_) + ".keytab";
    peer_ = std::make_unique<testpeer::Peer>(scenario(keytab));
    spn_ = "MSSQLSvc/localhost:" + std::to_string(peer_->port());
    kdc_->add_service(spn_, keytab);
    server_ = "localhost:" + std::to_string(peer_->port());
  }

  std::vector<std::string> logins() const {
    std::vector<std::string> found;
    for (const auto& r : peer_->requests())
      if (testpeer::json_string_member(r, "kind") == "login7") found.push_back(r);
    return found;
  }

  static std::unique_ptr<LocalKdc> kdc_;
  static std::string alice_;
  static int peers_;
  std::unique_ptr<testpeer::Peer> peer_;
  std::string spn_;
  std::string server_;
};
std::unique_ptr<LocalKdc> IntegratedLoginTest::kdc_;
std::string IntegratedLoginTest::alice_;
int IntegratedLoginTest::peers_ = 0;

TEST_F(IntegratedLoginTest, ListsDatabasesAsTheTicketOwner) {
  // "." with a port connects to localhost, and the service name follows the connection address.
  const std::string servers[] = {server_, ".:" + std::to_string(peer_->port())};
  for (const auto& server : servers) {
    SCOPED_TRACE(server);
    // User name and password are ignored with integrated login, even when filled in.
    const auto result = engine::list_user_databases(server, "sa", "not used", true);
    ASSERT_TRUE(result.ok()) << result.error() << "\npeer log:\n" << peer_->log();
    EXPECT_EQ(result.value(), kDatabases);
  }

  const auto seen = logins();
  ASSERT_EQ(seen.size(), std::size(servers));
  for (const auto& login : seen) {
    EXPECT_NE(login.find(R"("integrated": true)"), std::string::npos) << login;
    EXPECT_NE(login.find(R"("ok": true)"), std::string::npos) << login;
    EXPECT_EQ(testpeer::json_string_member(login, "user"), "alice@" + kdc_->realm());
    EXPECT_EQ(testpeer::json_string_member(login, "database"), "master");
  }
}

TEST_F(IntegratedLoginTest, EngineProbeListsDatabases) {
  const ProbeRun run = run_probe({"list", server_, "x", "y", "1"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "Sales\nStock\n");
  ASSERT_EQ(logins().size(), 1u);
  EXPECT_EQ(testpeer::json_string_member(logins()[0], "user"), "alice@" + kdc_->realm());

  kdc_->use_ccache(kdc_->empty_ccache());  // the probe inherits the environment
  const ProbeRun refused = run_probe({"list", server_, "x", "y", "1"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(refused.output.rfind("ERROR: SQL Server login handshake error: GSSAPI error for " + spn_ + ": ", 0), 0u)
      << refused.output;
  EXPECT_NE(refused.output.find("No Kerberos credentials available"), std::string::npos) << refused.output;
  EXPECT_EQ(logins().size(), 1u);
}

TEST_F(IntegratedLoginTest, FailuresNameTheCause) {
  const std::string port = std::to_string(peer_->port());
  struct Case {
    const char* name;
    bool with_ticket;
    std::string server;
    std::vector<std::string> fragments;
    bool reaches_login;  // whether the peer sees a LOGIN7 at all
  };
  const Case cases[] = {
      {"no ticket in the cache",
       false,
       server_,
       {"SQL Server login handshake error: GSSAPI error for " + spn_ + ": ",
        "No credentials were supplied, or the credentials were unavailable or inaccessible",
        "No Kerberos credentials available"},
       false},
      // Same peer, but the address names 127.0.0.1: the SPN derived from it is not registered.
      {"unknown service principal",
       true,
       "127.0.0.1:" + port,
       {"SQL Server login handshake error: GSSAPI error for MSSQLSvc/127.0.0.1:" + port + ": ",
        "Server MSSQLSvc/127.0.0.1:" + port + "@" + kdc_->realm() + " not found in Kerberos database"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kdc_->use_ccache(c.with_ticket ? alice_ : kdc_->empty_ccache());
    const auto result = engine::list_user_databases(c.server, "", "", true);
    ASSERT_FALSE(result.ok());
    for (const auto& fragment : c.fragments)
      EXPECT_NE(result.error().find(fragment), std::string::npos) << result.error();
  }
  EXPECT_TRUE(logins().empty());
}

// A ticket the server cannot decrypt (its keytab holds another service's key) is refused by the
// server, and the client shows the server's error.
TEST_F(IntegratedLoginTest, LoginRefusedByTheServerShowsItsError) {
  const std::string stranger_keytab = kdc_->add_service("MSSQLSvc/elsewhere:1433");
  testpeer::Peer peer(scenario(stranger_keytab));
  const std::string keytab = kdc_->folder() + "/unused-" + std::to_string(peer.port()) + ".keytab";
  kdc_->add_service("MSSQLSvc/localhost:" + std::to_string(peer.port()), keytab);

  const auto result = engine::list_user_databases("localhost:" + std::to_string(peer.port()), "", "", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "SQL Server login handshake error: Token error: 'Login failed. The login is from an untrusted domain and "
            "cannot be used with Integrated authentication.' on server TESTSQL executing  on line 1 (code: 18452, "
            "state: 1, class: 14)");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_NE(peer.requests()[0].find(R"("ok": false)"), std::string::npos) << peer.requests()[0];
  EXPECT_NE(peer.log().find("MSSQLSvc/localhost:" + std::to_string(peer.port()) + "@" + kdc_->realm() +
                            " not found in keytab"),
            std::string::npos)
      << peer.log();
}

}  // namespace
