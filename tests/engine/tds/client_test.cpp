// The client over a scripted transport: exact exchanges of the login and of queries, and a
// failure injected at every I/O step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>

#include "engine/connection/database_list.h"
#include "engine/tds/driver.h"
#include "engine/tds/login_flow.h"
#include "engine/tds/requests.h"
#include "tds_bytes.h"

namespace engine::tds {
namespace {

using namespace tdstest;

// One step of the conversation: the client sends exactly these bytes, or the server's bytes
// arrive, or the TLS handshake runs, or the server closes the connection.
struct Step {
  // Send steps carry the exact framed bytes the client must write. Receive steps carry what one
  // receive call returns. A Close step makes the next receive fail with the connection-closed
  // text, and Tls stands for the handshake.
  enum class Kind { Send, Receive, Tls, Close } kind;
  // For Send, the whole expected packet sequence including headers. For Receive, the raw bytes of
  // one read, which may cut or join packets. Empty for Tls and Close.
  std::string bytes;
};

// Frames the payload with the test helper, so the expected bytes include every packet header. The
// default 4096 applies until a test passes the size the server announced, as the 512 cases do.
Step sends(PacketType type, std::string_view payload, std::size_t packet_size = 4096) {
  return {Step::Kind::Send, packets(type, payload, packet_size)};
}
Step receives(std::string bytes) { return {Step::Kind::Receive, std::move(bytes)}; }
Step tls() { return {Step::Kind::Tls, {}}; }
Step closes() { return {Step::Kind::Close, {}}; }

// The default config of login_steps, connect and sends_login7. Its password "secret" lets the
// first login test check that the password never appears in clear in LOGIN7.
const ClientConfig SQL_CONFIG{"db.example", 1433, "master", SqlLogin{"sa", "secret"}};

// The zeroed buffer and the size minus one keep the name terminated even when gethostname
// truncates it. A failing call gives an empty name, and the expected LOGIN7 carries whatever this
// returns.
std::string local_host_name() {
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

Step sends_prelogin() { return sends(PacketType::PreLogin, prelogin_request()); }
// The LOGIN7 of `config`; `sspi` is the first token of an integrated login.
Step sends_login7(const ClientConfig& config = SQL_CONFIG, std::string sspi = {}) {
  // Built from the same host name, the process id and the config the client gets, so the expected
  // bytes can equal the client's own.
  Login7 login{
      local_host_name(), "", "", config.host, config.database, std::move(sspi), static_cast<std::uint32_t>(getpid())};
  // Only a SQL login fills user and password. An IntegratedLogin leaves them empty and carries its
  // first token in `sspi` instead.
  if (const auto* sql = std::get_if<SqlLogin>(&config.authentication)) {
    login.user_name = sql->user;
    login.password = sql->password;
  }
  return sends(PacketType::Login7, tdstest::login7(login));
}
// SQL batches go through the helper's encoder with its default descriptor, framed at the given
// packet size.
Step sends_batch(std::string_view sql, std::size_t packet_size = 4096) {
  return sends(PacketType::SqlBatch, sql_batch(sql), packet_size);
}

// Shared between the test and the transport, so the test can inspect what happened after
// connect_over has taken ownership of the transport.
struct Script {
  std::vector<Step> steps;
  // Index of the next step. take advances it even when the step is of the wrong kind, so next - 1
  // is always the step just taken.
  std::size_t next = 0;
  // Compared with the index of the step just taken. The call still consumes the step and records
  // sent bytes, then returns the injected error.
  std::optional<std::size_t> fail_at;   // this step fails with an I/O error
  std::vector<std::string> sent;        // raw bytes of every send
  // Empty means every call matched the script in kind and order, and every send matched byte for
  // byte.
  std::vector<std::string> mismatches;  // the client did something the script did not expect
};

// Each transport call consumes the next step of the shared script. A call of the wrong kind, or
// past the end, is recorded as a mismatch and answered with an error, so the client can never wait
// forever.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  // The bytes are recorded before they are compared, so `sent` shows everything written even on a
  // mismatch. A mismatch in content is only recorded and does not fail the send.
  ClientStatus send(std::string_view bytes) override {
    Step* step = take(Step::Kind::Send);
    if (!step) return io_failure("Broken pipe (os error 32)");
    script_->sent.emplace_back(bytes);
    if (bytes != step->bytes) {
      // The four-iterator std::mismatch stops at the shorter range. The offset is the first
      // differing byte: sent "ABCD" against expected "ABXD" gives 2.
      const auto differ = std::mismatch(bytes.begin(), bytes.end(), step->bytes.begin(), step->bytes.end());
      script_->mismatches.push_back("step " + std::to_string(script_->next - 1) + ": sent bytes differ from byte " +
                                    std::to_string(differ.first - bytes.begin()));
    }
    // Checked after recording, so a send that fails by injection still counts in `sent`. It is
    // reported as a broken pipe, the text FailureInjection expects for Send steps.
    if (failing()) return io_failure("Broken pipe (os error 32)");
    return {};
  }
  ClientResult<std::string> receive() override {
    // A Close step is consumed here without take, because take would record it as out of order for
    // a receive.
    if (script_->next < script_->steps.size() && script_->steps[script_->next].kind == Step::Kind::Close) {
      ++script_->next;
      return io_failure(std::string(CONNECTION_CLOSED_TEXT));
    }
    Step* step = take(Step::Kind::Receive);
    // Both an unexpected receive and an injected failure read as the server closing the
    // connection.
    if (!step || failing()) return io_failure(std::string(CONNECTION_CLOSED_TEXT));
    return step->bytes;
  }
  // No handshake happens. A missing Tls step gives a Tls-kind error, and an injected failure gives
  // the connection-closed I/O text.
  ClientStatus start_tls() override {
    Step* step = take(Step::Kind::Tls);
    if (!step) return fail(ClientError::Kind::Tls, "unexpected handshake");
    if (failing()) return io_failure(std::string(CONNECTION_CLOSED_TEXT));
    return {};
  }
  // The server's next bytes are there unasked when the script has them come before the
  // client's next request.
  ClientResult<bool> has_unread_bytes() override {
    // Only peeks and never advances. The stray-message tests rely on this: a Receive step standing
    // before the client's next Send is how the script says data arrived unasked.
    return script_->next < script_->steps.size() && script_->steps[script_->next].kind == Step::Kind::Receive;
  }

 private:
  // Advances past the step before checking its kind, so a wrong kind still uses up that step and
  // the mismatch names its index.
  Step* take(Step::Kind kind) {
    if (script_->next >= script_->steps.size()) {
      script_->mismatches.push_back("the client went past the end of the script");
      return nullptr;
    }
    Step* step = &script_->steps[script_->next++];
    if (step->kind != kind) {
      script_->mismatches.push_back("step " + std::to_string(script_->next - 1) + " out of order");
      return nullptr;
    }
    return step;
  }
  // Uses next - 1 because take has already moved past the current step.
  bool failing() const { return script_->fail_at && *script_->fail_at == script_->next - 1; }

  std::shared_ptr<Script> script_;
};

// Prelogin, the server's prelogin reply, TLS, LOGIN7, then the login response.
// prelogin_response(1) is the reply that leads to TLS in these tests, while 0 and 2 end the login
// before it. Passing a different login_response is how the failure cases vary the server's answer.
std::vector<Step> login_steps(std::string login_response = login_ack() + done(),
                              const ClientConfig& config = SQL_CONFIG) {
  return {sends_prelogin(), receives(reply(prelogin_response(1))), tls(), sends_login7(config),
          receives(reply(login_response))};
}

// Every test builds its client this way, so the client only ever talks to the script.
common::Result<std::unique_ptr<Client>> connect(const std::shared_ptr<Script>& script,
                                                const ClientConfig& config = SQL_CONFIG,
                                                AuthenticatorFactory authenticators = nullptr) {
  return connect_over(std::make_unique<ScriptedTransport>(script), config, std::move(authenticators));
}

// The script starts at step 0 with no injected failure.
std::shared_ptr<Script> script_of(std::vector<Step> steps) {
  auto script = std::make_shared<Script>();
  script->steps = std::move(steps);
  return script;
}

// Concatenation, so query steps can follow login_steps in one script.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Exactly two sends, prelogin and LOGIN7, must match the script. The password in UTF-16 must not
// occur anywhere in the LOGIN7 bytes.
TEST(Login, SqlLoginSendsPreloginAndLogin7ByteForByte) {
  auto script = script_of(login_steps());
  auto client = connect(script);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
  ASSERT_EQ(script->sent.size(), 2u);
  EXPECT_EQ(script->sent[1].find(ucs2("secret")), std::string::npos);
}

TEST(Login, PasswordObfuscationSwapsNibblesAndXorsA5) {
  EXPECT_EQ(obfuscate_password("a"), hex("B3 A5"));
  EXPECT_EQ(obfuscate_password(""), "");
  EXPECT_EQ(obfuscate_password("\xC3\xA9"), hex("3B A5"));
}

struct LoginFailureCase {
  const char* name;
  std::vector<Step> steps;
  std::string error;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const LoginFailureCase& c, std::ostream* os) { *os << c.name; }

// Each case is a whole script. Empty mismatches on failure show the client stopped exactly where
// the script stops, neither reading nor sending beyond it.
class LoginFailures : public ::testing::TestWithParam<LoginFailureCase> {};

TEST_P(LoginFailures, GiveTheClientErrorText) {
  auto script = script_of(GetParam().steps);
  auto client = connect(script);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), GetParam().error);
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

// The cases cover the prelogin reply, its framing, the login response, the routing request and
// stray data after login. The last lambda makes each test's name its case name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginFailures,
    ::testing::Values(
        LoginFailureCase{"wrong_password",
                         login_steps(message(true, 18456, 1, 14, "Login failed for user 'sa'.") + done(DONE_ERROR)),
                         "Token error: 'Login failed for user 'sa'.' on server TESTSQL executing  on line 1 (code: "
                         "18456, state: 1, class: 14)"},
        LoginFailureCase{"encryption_not_supported",
                         {sends_prelogin(), receives(reply(prelogin_response(2)))},
                         "Error forming TLS connection: the server does not support encryption"},
        LoginFailureCase{"encryption_off",
                         {sends_prelogin(), receives(reply(prelogin_response(0)))},
                         "Error forming TLS connection: the server does not support encryption"},
        LoginFailureCase{"routing", login_steps(login_ack() + routing("replica.example", 14330) + done()),
                         "Server requested a connection to an alternative address: `replica.example:14330`"},
        LoginFailureCase{"no_loginack", login_steps(tdstest::info("hello") + done()),
                         "Protocol error: login response without LOGINACK"},
        LoginFailureCase{"truncated_login_response", login_steps(login_ack().substr(0, 10)),
                         "Protocol error: truncated login response"},
        LoginFailureCase{"bad_packet_size", login_steps(login_ack() + packet_size_change(100) + done()),
                         "Protocol error: invalid packet size '100'"},
        LoginFailureCase{"packet_size_not_a_number", login_steps(login_ack() + packet_size_change_text("4k") + done()),
                         "Error parsing an integer: invalid digit found in string"},
        LoginFailureCase{"short_packet_header",
                         {sends_prelogin(), receives(hex("04 01 00 04 00 00 01 00"))},
                         "Protocol error: packet length 4 is shorter than the packet header"},
        LoginFailureCase{"garbage_prelogin",
                         {sends_prelogin(), receives(reply(hex("01 00 40 00 05 FF")))},
                         "Protocol error: pre-login option 1 lies outside the message"},
        // A message after the login's final DONE would be read as the answer to the first
        // request, and every later answer as that of the request before it.
        LoginFailureCase{"message_after_the_login_response_in_the_same_read",
                         {sends_prelogin(), receives(reply(prelogin_response(1))), tls(), sends_login7(),
                          receives(reply(login_ack() + done()) + reply(done()))},
                         "Protocol error: unexpected data after the login response"},
        LoginFailureCase{"message_after_the_login_response_arriving_on_its_own",
                         login_steps() + std::vector<Step>{receives(reply(done()))},
                         "Protocol error: unexpected data after the login response"},
        LoginFailureCase{"closed_after_prelogin",
                         {sends_prelogin(), closes()},
                         "An error occured during the attempt of performing I/O: the server closed the connection"}),
    [](const ::testing::TestParamInfo<LoginFailureCase>& p) { return std::string(p.param.name); });

// Only the config varies. The error is the client's text for a field over the record's limit.
struct OverLongFieldCase {
  const char* name;
  ClientConfig config;
  std::string error;
};
void PrintTo(const OverLongFieldCase& c, std::ostream* os) { *os << c.name; }

class OverLongLoginFields : public ::testing::TestWithParam<OverLongFieldCase> {};

// The script is empty, so any transport call would show up as a mismatch. `sent` must stay empty
// because the check happens before the first packet.
TEST_P(OverLongLoginFields, AreRefusedBeforeAnythingIsSent) {
  auto script = script_of({});
  auto client = connect(script, GetParam().config);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), GetParam().error);
  EXPECT_TRUE(script->sent.empty());
}

// 40,000 characters, far past the limit, for login, server and database.
const std::string LONG_TEXT(40000, 'l');
// 127 ASCII characters plus "é" are 129 UTF-8 bytes but 128 UTF-16 units. The limit therefore
// counts UTF-16 units: this text passes, and one more "y" makes the password fail.
const std::string LIMIT_TEXT = std::string(127, 'x') + "\xC3\xA9";  // 128 UTF-16 units

INSTANTIATE_TEST_SUITE_P(
    Cases, OverLongLoginFields,
    ::testing::Values(
        OverLongFieldCase{"login",
                          {"h", 1433, "master", SqlLogin{LONG_TEXT, "pw"}},
                          "Encoding error: the login is longer than the 128 characters a login record allows"},
        OverLongFieldCase{"password",
                          {"h", 1433, "master", SqlLogin{"sa", LIMIT_TEXT + "y"}},
                          "Encoding error: the password is longer than the 128 characters a login record allows"},
        OverLongFieldCase{"server",
                          {LONG_TEXT, 1433, "master", SqlLogin{"sa", "pw"}},
                          "Encoding error: the server name is longer than the 128 characters a login record allows"},
        OverLongFieldCase{"database",
                          {"h", 1433, LONG_TEXT, IntegratedLogin{}},
                          "Encoding error: the database name is longer than the 128 characters a login record "
                          "allows"}),
    [](const ::testing::TestParamInfo<OverLongFieldCase>& p) { return std::string(p.param.name); });

// Database, user and password each sit at exactly 128 UTF-16 units. The expected LOGIN7 is built
// from the same config and must match byte for byte.
TEST(Login, FieldsOfExactlyTheLimitAreSent) {
  const ClientConfig config{"db.example", 1433, LIMIT_TEXT, SqlLogin{LIMIT_TEXT, LIMIT_TEXT}};
  auto script = script_of(login_steps(login_ack() + done(), config));
  auto client = connect(script, config);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

// The login response announces 512. The 3000-character batch, about 6000 bytes in UTF-16, must
// then leave in 512-byte packets, and the reply is framed at 512 too.
TEST(Login, PacketSizeFromTheServerSplitsLaterRequests) {
  const std::string big_sql(3000, 'x');
  auto script = script_of(login_steps(login_ack() + packet_size_change(512) + done()) +
                          std::vector<Step>{sends_batch(big_sql, 512), receives(reply(done(), 512))});
  auto client = connect(script);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE((*client)->simple_query(big_sql).ok());
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

// The transaction descriptor the server gives, at login or in any reply, goes with every later
// request until the transaction ends.
TEST(Session, TransactionDescriptorFromAnyEnvChangeGoesWithTheNextRequests) {
  using enum EnvChangeType;
  // The eight bytes 01 to 08, read as a little-endian number, give the 0x0807060504030201 expected
  // in the COMMIT batch.
  const std::string first = hex("01 02 03 04 05 06 07 08");
  const std::string second = hex("11 12 13 14 15 16 17 18");
  // The login's descriptor goes with COMMIT. After the commit, BEGIN TRANSACTION goes with the
  // helper's default. The second descriptor goes with the RPC, and after the rollback SELECT 2
  // again has the default.
  auto script = script_of(login_steps(login_ack() + env_change_bytes(BeginTransaction, first, "") + done()) +
                          std::vector<Step>{sends(PacketType::SqlBatch, sql_batch("COMMIT", 0x0807060504030201)),
                                            receives(reply(env_change_bytes(CommitTransaction, "", first) + done())),
                                            sends_batch("BEGIN TRANSACTION"),
                                            receives(reply(env_change_bytes(BeginTransaction, second, "") + done())),
                                            sends(PacketType::Rpc, rpc_executesql("SELECT 1", 0x1817161514131211)),
                                            receives(reply(env_change_bytes(RollbackTransaction, "", second) + done())),
                                            sends_batch("SELECT 2"), receives(reply(done()))});
  auto client = connect(script);
  ASSERT_TRUE(client.ok()) << client.error();
  for (const char* sql : {"COMMIT", "BEGIN TRANSACTION"}) ASSERT_TRUE(execute_batch(**client, sql).ok());
  ASSERT_TRUE((*client)->parameterised_query("SELECT 1").ok());
  ASSERT_TRUE(execute_batch(**client, "SELECT 2").ok());
  // Every scripted step was used, so no request or reply was skipped.
  EXPECT_EQ(script->next, script->steps.size());
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

// Records each server token it is handed. An empty token gives the first client token and the
// challenge gives the second. Anything else gives an empty string, after which the script expects
// no further send.
class FakeAuthenticator : public Authenticator {
 public:
  explicit FakeAuthenticator(std::vector<std::string>* seen) : seen_(seen) {}
  common::Result<std::string> step(std::string_view server_token) override {
    seen_->emplace_back(server_token);
    if (server_token.empty()) return std::string("client-token-1");
    if (server_token == "server-challenge") return std::string("client-token-2");
    return std::string();
  }

 private:
  // Not owned: it points at the test's vector, which outlives the client.
  std::vector<std::string>* seen_;
};

// The first token rides in LOGIN7 and the server's challenge is answered with an Sspi packet. The
// final server token arrives together with LOGINACK in one reply. The SPN is built from the
// configured host and port.
TEST(Login, IntegratedLoginCarriesSspiTokensBothWays) {
  std::vector<std::string> seen;
  std::string spn;
  // Captured by reference so the test can read the name the client asked for and the tokens the
  // authenticator saw.
  AuthenticatorFactory factory = [&](const std::string& name) -> common::Result<std::unique_ptr<Authenticator>> {
    spn = name;
    return std::unique_ptr<Authenticator>(std::make_unique<FakeAuthenticator>(&seen));
  };
  const ClientConfig config{"localhost", 1444, "master", IntegratedLogin{}};
  auto script =
      script_of({sends_prelogin(), receives(reply(prelogin_response(1))), tls(), sends_login7(config, "client-token-1"),
                 receives(reply(sspi("server-challenge"))), sends(PacketType::Sspi, "client-token-2"),
                 receives(reply(sspi("server-final") + login_ack() + done()))});
  auto client = connect(script, config, factory);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
  EXPECT_EQ(spn, "MSSQLSvc/localhost:1444");
  EXPECT_EQ(seen, (std::vector<std::string>{"", "server-challenge", "server-final"}));
}

// The script ends after TLS, so the factory's failure must stop the login before LOGIN7 goes out.
// The client returns the factory's text unchanged.
TEST(Login, IntegratedLoginFailureOfTheAuthenticatorIsTheError) {
  AuthenticatorFactory factory = [](const std::string&) -> common::Result<std::unique_ptr<Authenticator>> {
    return common::fail("GSSAPI error: no credentials");
  };
  auto script = script_of({sends_prelogin(), receives(reply(prelogin_response(1))), tls()});
  auto client = connect(script, ClientConfig{"h", 1433, "master", IntegratedLogin{}}, factory);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), "GSSAPI error: no credentials");
}

// The login flow on its own asks the driver for each security token and sends what it gets;
// a token the authenticator cannot give ends the login with its text.
TEST(LoginFlowActions, IntegratedLoginAsksForEachTokenAndFailsWithTheAuthenticatorsText) {
  // The packet-type byte on_message receives for the server's replies.
  constexpr auto REPLY = static_cast<std::uint8_t>(PacketType::TabularResult);
  const ClientConfig config{"sql.example", 1533, "master", IntegratedLogin{}};
  // Driven directly, without a transport. Each call returns an Action variant that tells the
  // caller what to do next: exchange a message, start TLS, obtain a token, or give up.
  LoginFlow flow(config, local_host_name(), static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(std::holds_alternative<LoginFlow::Exchange>(flow.start()));
  ASSERT_TRUE(std::holds_alternative<LoginFlow::StartTls>(flow.on_message(REPLY, prelogin_response(1))));
  const LoginFlow::Action first = flow.on_tls_ready();
  ASSERT_TRUE(std::holds_alternative<LoginFlow::Authenticate>(first));
  // Only the first Authenticate carries the SPN, with an empty server token. The challenge below
  // has an empty SPN and the server's token.
  EXPECT_EQ(std::get<LoginFlow::Authenticate>(first).service_principal_name, "MSSQLSvc/sql.example:1533");
  EXPECT_EQ(std::get<LoginFlow::Authenticate>(first).server_token, "");
  const LoginFlow::Action login = flow.on_authenticated(std::string("token-1"));
  ASSERT_TRUE(std::holds_alternative<LoginFlow::Exchange>(login));
  // The payload is framed again and compared with the scripted LOGIN7, so the flow alone builds
  // the same record the full client sends.
  EXPECT_EQ(packets(PacketType::Login7, std::get<LoginFlow::Exchange>(login).payload),
            sends_login7(config, "token-1").bytes);
  const LoginFlow::Action challenge = flow.on_message(REPLY, sspi("challenge"));
  ASSERT_TRUE(std::holds_alternative<LoginFlow::Authenticate>(challenge));
  EXPECT_EQ(std::get<LoginFlow::Authenticate>(challenge).service_principal_name, "");
  EXPECT_EQ(std::get<LoginFlow::Authenticate>(challenge).server_token, "challenge");
  // A failed token result given back to the flow ends it as Failed, carrying the authenticator's
  // text unchanged.
  const LoginFlow::Action failed =
      flow.on_authenticated(fail(ClientError::Kind::Authentication, "GSSAPI error: the ticket expired"));
  ASSERT_TRUE(std::holds_alternative<LoginFlow::Failed>(failed));
  EXPECT_EQ(std::get<LoginFlow::Failed>(failed).error.text(), "GSSAPI error: the ticket expired");
}

// ---------------------------------------------------------------------------------------------
// Queries

std::vector<std::string> names_of(Client& client) {
  // Collects the displayed first value of each Row until the stream ends or fails. Other items,
  // such as the column description, are skipped. A failure is recorded by EXPECT, and the names
  // read so far are returned.
  std::vector<std::string> names;
  for (;;) {
    auto item = client.next_item();
    EXPECT_TRUE(item.ok()) << item.error();
    if (!item.ok() || !item.value()) return names;
    if (auto* row = std::get_if<Row>(&*item.value())) names.push_back(row->values.at(0).to_display());
  }
}

// Rows spread over many packets and read in pieces that cut packets anywhere, down to
// packets of one payload byte each read on its own, are reassembled.
TEST(Query, RowsCutIntoPacketsAndReadsOfAnySizeAreReassembled) {
  // Rows in the reply, size of each packet including its header, and bytes per read.
  struct Cut {
    int rows;
    std::size_t packet_size;
    std::size_t read_size;
  };
  // 200 rows in 512-byte packets read 37 bytes at a time, so reads straddle headers. 20 rows in
  // 9-byte packets, which is the 8-byte header plus one payload byte, each read as one packet.
  for (const Cut cut : {Cut{200, 512, 37}, Cut{20, 9, 9}}) {
    SCOPED_TRACE("packets of " + std::to_string(cut.packet_size) + " bytes");
    std::string tokens = nvarchar_columns({"name"});
    std::vector<std::string> expected;
    for (int i = 0; i < cut.rows; ++i) {
      // Brackets, quotes and a two-byte UTF-8 character must survive the UTF-16 round trip and
      // to_display unchanged.
      expected.push_back("database " + std::to_string(i) + " [x] 'q' \xC3\xA9");
      tokens += nvarchar_row({expected.back()});
    }
    const std::string bytes = packets(PacketType::TabularResult, tokens + done(DONE_COUNT, cut.rows), cut.packet_size);
    std::vector<Step> steps = login_steps() + std::vector<Step>{sends_batch("SELECT name")};
    // One Receive step per piece; the last piece may be shorter than read_size.
    for (std::size_t at = 0; at < bytes.size(); at += cut.read_size) {
      steps.push_back(receives(bytes.substr(at, cut.read_size)));
    }
    auto script = script_of(steps);
    auto client = connect(script);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE((*client)->simple_query("SELECT name").ok());
    EXPECT_EQ(names_of(**client), expected);
    // All pieces were read, so the client stopped at the final DONE and not before.
    EXPECT_EQ(script->next, script->steps.size());
  }
}

TEST(Query, ALongReplyOfInfoAndDoneInProcIsReadToItsFinalDone) {
  std::vector<Step> steps = login_steps() + std::vector<Step>{sends_batch("RESTORE DATABASE x")};
  // Each chunk is a packet of its own without end-of-message, like a server that reports
  // progress over minutes; only the last packet ends the message.
  for (int percent = 10; percent <= 100; percent += 10) {
    const std::string tokens = tdstest::info(std::to_string(percent) + " percent processed.") + done_in_proc();
    std::string packet = reply(tokens);
    // Byte 1 of the header is the status. Zeroing it clears end-of-message, so each of these
    // packets leaves the reply open, and DONEINPROC does not end it either.
    packet[1] = 0;  // not the end of the message
    steps.push_back(receives(packet));
  }
  steps.push_back(receives(reply(tdstest::info("RESTORE DATABASE successfully processed 1 pages") + done())));
  steps.push_back(sends_batch("ALTER DATABASE x SET MULTI_USER"));
  steps.push_back(receives(reply(done())));
  auto script = script_of(steps);
  auto client = connect(script);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(execute_batch(**client, "RESTORE DATABASE x").ok());
  // The ALTER send and its reply are the two steps left, so the client read up to the real final
  // DONE and sent nothing early.
  EXPECT_EQ(script->next, script->steps.size() - 2);  // nothing sent before the real end
  ASSERT_TRUE(execute_batch(**client, "ALTER DATABASE x SET MULTI_USER").ok());
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

TEST(Query, TheFirstOfSeveralErrorsFailsTheBatchAndTheNextBatchWorks) {
  // Two errors in one reply. The batch fails with the first error's text, not the last one's, and
  // the reply is still read to its end so the next batch works.
  const std::string failed = error(3201, "Cannot open backup device.") + done_in_proc(DONE_MORE | DONE_ERROR) +
                             error(3013, "RESTORE DATABASE is terminating abnormally.") + done(DONE_ERROR);
  auto script = script_of(
      login_steps() +
      std::vector<Step>{sends_batch("RESTORE DATABASE x"), receives(reply(failed)), sends_batch("SELECT n"),
                        receives(reply(nvarchar_columns({"n"}) + nvarchar_row({"ok"}) + done(DONE_COUNT, 1)))});
  auto client = connect(script);
  ASSERT_TRUE(client.ok()) << client.error();
  const common::Status first = execute_batch(**client, "RESTORE DATABASE x");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(),
            "Token error: 'Cannot open backup device.' on server TESTSQL executing  on line 1 (code: 3201, state: 1, "
            "class: 16)");
  ASSERT_TRUE((*client)->simple_query("SELECT n").ok());
  EXPECT_EQ(names_of(**client), std::vector<std::string>{"ok"});
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

// The error comes before the result set but is reported after that set's items, as the failure of
// next_item. The call after that reports the end of the stream.
TEST(Query, AnErrorBeforeAResultSetEndsTheStreamAfterItsRows) {
  const std::string tokens = error(208, "Invalid object name 'x'.") + done(DONE_MORE | DONE_ERROR) +
                             nvarchar_columns({"n"}) + nvarchar_row({"a"}) + done(DONE_COUNT, 1);
  auto script =
      script_of(login_steps() + std::vector<Step>{sends_batch("SELECT * FROM x; SELECT n"), receives(reply(tokens))});
  auto client = connect(script);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->simple_query("SELECT * FROM x; SELECT n").ok());
  auto columns = (*client)->next_item();
  ASSERT_TRUE(columns.ok() && columns.value() && std::holds_alternative<ColumnsDescription>(*columns.value()));
  auto row = (*client)->next_item();
  ASSERT_TRUE(row.ok() && row.value() && std::holds_alternative<Row>(*row.value()));
  auto end = (*client)->next_item();
  ASSERT_FALSE(end.ok());
  EXPECT_NE(end.error().find("(code: 208,"), std::string::npos);
  auto after = (*client)->next_item();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value().has_value());
}

// With no result set to hand out, simple_query itself returns the error. rfind at position 0
// checks the text as a prefix.
TEST(Query, AnErrorWithoutResultSetFailsTheQueryItself) {
  auto script =
      script_of(login_steps() + std::vector<Step>{sends_batch("SELEC"),
                                                  receives(reply(error(102, "Incorrect syntax.") + done(DONE_ERROR)))});
  auto client = connect(script);
  ASSERT_TRUE(client.ok());
  const common::Status query = (*client)->simple_query("SELEC");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().rfind("Token error: 'Incorrect syntax.'", 0), 0u);
}

// The first reply arrives in two reads split at byte 30 and its items are never read. Before the
// RPC goes out, the client must consume the rest. The RPC's reply of DONEINPROC, RETURNSTATUS and
// DONEPROC then yields no items.
TEST(Query, UnreadRestOfAResponseIsDiscardedBeforeTheNextQuery) {
  const std::string first = nvarchar_columns({"n"}) + nvarchar_row({"a"}) + nvarchar_row({"b"}) + done(DONE_COUNT, 2);
  auto script =
      script_of(login_steps() +
                std::vector<Step>{sends_batch("SELECT n"), receives(reply(first).substr(0, 30)),
                                  receives(reply(first).substr(30)), sends(PacketType::Rpc, rpc_executesql("SELECT 1")),
                                  receives(reply(done_in_proc(DONE_MORE | DONE_COUNT) + token(TokenType::RETURNSTATUS) +
                                                 u32(0) + done(0, 0, TokenType::DONEPROC)))});
  auto client = connect(script);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->simple_query("SELECT n").ok());
  ASSERT_TRUE((*client)->parameterised_query("SELECT 1").ok());
  auto end = (*client)->next_item();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

// Covers an empty statement and one with a four-byte UTF-8 character, which becomes a surrogate
// pair in UTF-16. The client's encoders must equal the test helpers byte for byte.
TEST(Requests, EncodersGiveTheDocumentedLayoutForEmptyAndNonAsciiStatements) {
  for (const std::string sql : {"", "SELECT N'\xC3\xA9\xF0\x9F\x98\x80'"}) {
    EXPECT_EQ(encode_rpc_executesql(sql, 42), rpc_executesql(sql, 42));
    EXPECT_EQ(encode_sql_batch(sql, 42), sql_batch(sql, 42));
  }
}

// A message after a response's final DONE, before the next request, is never taken for the
// next request's answer: the connection breaks before that request goes out.
TEST(Query, AMessageNobodyAskedForBreaksTheConnectionBeforeTheNextRequest) {
  // A second complete reply that no request asked for.
  const std::string stray = reply(done());
  struct Case {
    const char* name;
    std::vector<Step> after_first_batch;
  } cases[] = {
      {"in the same read as the response", {receives(reply(done()) + stray)}},
      {"on its own", {receives(reply(done())), receives(stray)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = script_of(login_steps() + std::vector<Step>{sends_batch("SELECT 1")} + c.after_first_batch);
    auto client = connect(script);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(execute_batch(**client, "SELECT 1").ok());
    // Counted before the refused requests, so the check below proves neither the batch nor the RPC
    // wrote anything.
    const std::size_t sends = script->sent.size();
    const std::string expected = "Protocol error: unexpected data from the server before a request";
    EXPECT_EQ(execute_batch(**client, "RESTORE DATABASE x").error(), expected);
    EXPECT_EQ((*client)->parameterised_query("SELECT 2").error(), expected);
    EXPECT_EQ(script->sent.size(), sends);  // nothing more went out
    EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
  }
}

struct BrokenResponseCase {
  const char* name;
  std::string bytes;
  std::string error;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const BrokenResponseCase& c, std::ostream* os) { *os << c.name; }

class BrokenResponses : public ::testing::TestWithParam<BrokenResponseCase> {};

TEST_P(BrokenResponses, BreakTheConnectionWithAProtocolError) {
  // The Close step after the broken bytes ends any further read, so a client that kept waiting
  // would fail rather than hang.
  auto script =
      script_of(login_steps() + std::vector<Step>{sends_batch("SELECT 1"), receives(GetParam().bytes), closes()});
  auto client = connect(script);
  ASSERT_TRUE(client.ok());
  common::Status query = execute_batch(**client, "SELECT 1");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error(), GetParam().error);
  // The connection stays broken with the same text; nothing more is sent.
  EXPECT_EQ(execute_batch(**client, "SELECT 2").error(), GetParam().error);
  EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
}

// Each case breaks the reply in a different way: no final DONE, a token cut at byte 7, tokens
// after the final DONE, a packet of LOGIN7's type (16), an unknown token byte, and a close partway
// through a reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenResponses,
    ::testing::Values(BrokenResponseCase{"ends_without_final_done", reply(tdstest::info("x") + done(DONE_MORE)),
                                         "Protocol error: the response ended before its final DONE"},
                      BrokenResponseCase{"truncated_token", reply(tdstest::info("x").substr(0, 7)),
                                         "Protocol error: truncated response"},
                      BrokenResponseCase{"data_after_final_done", reply(done() + tdstest::info("late")),
                                         "Protocol error: data after the final DONE of a response"},
                      BrokenResponseCase{"wrong_packet_type", frame_message(PacketType::Login7, done(), 4096),
                                         "Protocol error: unexpected packet type 16 in a response"},
                      BrokenResponseCase{"unknown_token", reply(hex("17 00")), "Protocol error: unexpected token 0x17"},
                      BrokenResponseCase{
                          "closed_mid_response", reply(tdstest::info("x")).substr(0, 20),
                          "An error occured during the attempt of performing I/O: the server closed the connection"}),
    [](const ::testing::TestParamInfo<BrokenResponseCase>& p) { return std::string(p.param.name); });

// A failure at each I/O step of a login and two queries gives the exact I/O error, never
// success and never a hang (the script ends every wait); after it the client refuses every
// further use with the same error, without touching the transport again.
TEST(FailureInjection, EveryIoStepFailsWithItsErrorAndBreaksTheClient) {
  // Steps 0 to 4 are the login, at packet size 4096. Steps 5 to 8 are the two batches and their
  // replies, at 512 bytes after the login's size change.
  const std::vector<Step> steps =
      login_steps(login_ack() + packet_size_change(512) + done()) +
      std::vector<Step>{sends_batch("SELECT name", 512),
                        receives(reply(nvarchar_columns({"name"}) + nvarchar_row({"a"}) + done(DONE_COUNT, 1), 512)),
                        sends_batch("RESTORE", 512),
                        receives(reply(tdstest::info("x") + done_in_proc() + done(), 512))};
  const std::string io = "An error occured during the attempt of performing I/O: ";
  for (std::size_t fail_at = 0; fail_at < steps.size(); ++fail_at) {
    SCOPED_TRACE("failing step " + std::to_string(fail_at));
    auto script = script_of(steps);
    script->fail_at = fail_at;
    // Failed sends give the broken-pipe text. Failed receives, and the TLS step at index 2, give
    // the connection-closed text.
    const std::string expected = io + (steps[fail_at].kind == Step::Kind::Send ? "Broken pipe (os error 32)"
                                                                               : "the server closed the connection");
    auto client = connect(script);
    if (!client.ok()) {
      EXPECT_EQ(client.error(), expected);
      // Only a failure within the login steps, indices 0 to 4, can stop connect.
      EXPECT_LE(fail_at, 4u);
      continue;
    }
    common::Status first = execute_batch(**client, "SELECT name");
    // When the first batch already failed, its status stands in for the second so one check covers
    // both.
    common::Status second = first.ok() ? execute_batch(**client, "RESTORE") : first;
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), expected);
    // After the failure, later calls must return the same text without taking any further script
    // step.
    const std::size_t steps_taken = script->next;
    EXPECT_EQ((*client)->simple_query("SELECT 3").error(), expected);
    EXPECT_EQ((*client)->next_item().error(), expected);
    EXPECT_EQ(script->next, steps_taken);
    EXPECT_TRUE(script->mismatches.empty()) << script->mismatches.front();
  }
}

}  // namespace
}  // namespace engine::tds
