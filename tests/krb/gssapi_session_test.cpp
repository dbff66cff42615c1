// The client's GSSAPI/SPNEGO session against a real KDC, with the test peer's acceptor
// (tests/support/peer_gssapi.py) checking every token with the service keytab.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tds/gssapi_auth.h"
#include "local_kdc.h"

namespace {

using engine::tds::GssapiSession;
using testkdc::LineProcess;
using testkdc::LocalKdc;

// The one service principal whose key is in the peer's keytab; other ports of the same host stand
// for principals the peer cannot verify or the KDC does not know.
constexpr const char* kService = "MSSQLSvc/localhost:1433";

// Lower-case hex, two digits per byte, high nibble first, so the byte 0xAB becomes "ab"; tokens
// cross the driver's line protocol as text.
std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Reverses to_hex by reading pairs of digits; an odd trailing digit is dropped, so "abc" gives the
// single byte 0xAB.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// The server side: peer_gssapi.py's line driver over one connection's acceptor state.
class Acceptor {
 public:
  // One reply line of the driver, split into fields; kind "no answer" marks a driver that gave no
  // line at all.
  struct Answer {
    std::string kind;  // "continue", "complete" or "refused"
    std::string token;
    std::string detail;  // the client principal, or the refusal text
  };

  explicit Acceptor(const std::string& keytab)
      : process_({testkdc::python(), testkdc::support_script("peer_gssapi.py"), keytab}) {}

  // Sends the token as one hex line and parses the reply, which is "refused <text>", "complete
  // <hex or -> <principal>", or otherwise "<kind> <hex>"; a dash means the acceptor finished with
  // no token to send back.
  Answer accept(std::string_view token) {
    process_.write_line(to_hex(token));
    const auto line = process_.read_line();
    if (!line) return {"no answer", "", ""};
    Answer answer;
    const auto space = line->find(' ');
    answer.kind = line->substr(0, space);
    // With no space the whole line is the kind and rest stays empty, so a bare "complete" yields
    // neither a token nor a principal.
    std::string rest = space == std::string::npos ? "" : line->substr(space + 1);
    if (answer.kind == "refused") {
      answer.detail = rest;
    } else if (answer.kind == "complete") {
      const auto split = rest.find(' ');
      const std::string token_hex = rest.substr(0, split);
      if (token_hex != "-") answer.token = from_hex(token_hex);
      answer.detail = split == std::string::npos ? "" : rest.substr(split + 1);
    } else {
      answer.token = from_hex(rest);
    }
    return answer;
  }

 private:
  LineProcess process_;
};

// One local KDC serves the whole suite; SetUp selects alice's credential cache again before each
// test because some cases switch to the empty cache.
class GssapiSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kdc_ = std::make_unique<LocalKdc>();
    keytab_ = kdc_->add_service(kService);
    alice_ = kdc_->add_user("alice");
    kdc_->add_service("MSSQLSvc/localhost:2000");  // known to the KDC, but not in the peer's keytab
  }
  static void TearDownTestSuite() { kdc_.reset(); }
  void SetUp() override { kdc_->use_ccache(alice_); }

  // Reports a start error through ADD_FAILURE so that its text appears in the test output.
  static GssapiSession start(const std::string& spn) {
    auto session = GssapiSession::start(spn);
    if (!session.ok()) ADD_FAILURE() << session.error();
    return std::move(session).value();
  }

  static std::unique_ptr<LocalKdc> kdc_;
  static std::string keytab_;
  static std::string alice_;
};
std::unique_ptr<LocalKdc> GssapiSessionTest::kdc_;
std::string GssapiSessionTest::keytab_;
std::string GssapiSessionTest::alice_;

TEST_F(GssapiSessionTest, EstablishesMutuallyAuthenticatedContextAsTheTicketOwner) {
  GssapiSession session = start(kService);
  // An empty input asks for the client's first token.
  auto first = session.step("");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->empty());
  EXPECT_FALSE(session.complete());  // mutual authentication waits for the server's answer
  // SPNEGO's initial context token: [APPLICATION 0] with the SPNEGO OID.
  EXPECT_EQ(static_cast<unsigned char>((*first)[0]), 0x60);
  EXPECT_NE(first->find(std::string("\x06\x06\x2b\x06\x01\x05\x05\x02", 8)), std::string::npos);

  Acceptor acceptor(keytab_);
  const auto answer = acceptor.accept(*first);
  ASSERT_EQ(answer.kind, "complete") << answer.detail;
  // The acceptor names the client principal it verified, in the local KDC's realm.
  EXPECT_EQ(answer.detail, "alice@" + kdc_->realm());
  ASSERT_FALSE(answer.token.empty());

  GssapiSession moved = std::move(session);  // the login state machine moves it around
  // The server's final token lets the client check the server; the client then has nothing more to
  // send and the context is complete.
  auto last = moved.step(answer.token);
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_TRUE(last->empty());
  EXPECT_TRUE(moved.complete());
}

// The acceptor must check tokens with the keytab, never take them on trust.
TEST_F(GssapiSessionTest, PeerRefusesTokensThatDoNotVerify) {
  // refusal is a fragment expected in the refusal text; the empty fragment matches any text, so
  // the tampered case checks only that the token is refused.
  struct Case {
    const char* name;
    const char* spn;
    bool tamper;
    const char* refusal;
  };
  const Case cases[] = {
      {"ticket altered in transit", kService, true, ""},
      {"ticket for a service whose key the peer lacks", "MSSQLSvc/localhost:2000", false, "MSSQLSvc/localhost:2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GssapiSession session = start(c.spn);
    auto token = session.step("");
    ASSERT_TRUE(token.ok()) << token.error();
    std::string bytes = *token;
    if (c.tamper) bytes[bytes.size() - 40] ^= 0x5a;  // inside the authenticator's cipher text
    Acceptor acceptor(keytab_);
    const auto answer = acceptor.accept(bytes);
    EXPECT_EQ(answer.kind, "refused");
    EXPECT_NE(answer.detail.find(c.refusal), std::string::npos) << answer.detail;
  }
  Acceptor acceptor(keytab_);
  // Bytes that are no token at all must be refused as well.
  EXPECT_EQ(acceptor.accept("not a token").kind, "refused");
}

// Two separate acceptors see the same token; the second must refuse it with a text that mentions
// the replay.
TEST_F(GssapiSessionTest, ReplayedTokenIsRefused) {
  GssapiSession session = start(kService);
  auto token = session.step("");
  ASSERT_TRUE(token.ok()) << token.error();
  Acceptor first(keytab_);
  ASSERT_EQ(first.accept(*token).kind, "complete");
  Acceptor second(keytab_);
  const auto answer = second.accept(*token);
  EXPECT_EQ(answer.kind, "refused");
  EXPECT_NE(answer.detail.find("replay"), std::string::npos) << answer.detail;
}

// Every fragment must appear in the error: the prefix names the service principal, and the rest
// comes from the GSSAPI status texts.
TEST_F(GssapiSessionTest, FailuresCarryTheGssapiStatusTexts) {
  struct Case {
    const char* name;
    bool with_ticket;
    const char* spn;
    std::vector<const char*> fragments;
  };
  const Case cases[] = {
      {"no ticket in the cache",
       false,
       kService,
       {"GSSAPI error for MSSQLSvc/localhost:1433: ", "No Kerberos credentials available"}},
      {"unknown service principal",
       true,
       "MSSQLSvc/localhost:9",
       {"GSSAPI error for MSSQLSvc/localhost:9: ", "not found in Kerberos database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kdc_->use_ccache(c.with_ticket ? alice_ : kdc_->empty_ccache());
    GssapiSession session = start(c.spn);
    auto token = session.step("");
    // Both causes fail the very first step, before the client has produced any token.
    ASSERT_FALSE(token.ok());
    for (const char* fragment : c.fragments)
      EXPECT_NE(token.error().find(fragment), std::string::npos) << token.error();
    EXPECT_FALSE(session.complete());
  }
}

TEST_F(GssapiSessionTest, ServerAnswerThatDoesNotProveTheServerFails) {
  // Another context's answer: right format, wrong session key.
  GssapiSession other = start(kService);
  auto other_token = other.step("");
  ASSERT_TRUE(other_token.ok()) << other_token.error();
  Acceptor other_acceptor(keytab_);
  const auto foreign = other_acceptor.accept(*other_token);
  ASSERT_EQ(foreign.kind, "complete");

  // Neither a well-formed answer from another context nor bytes that are no token may complete the
  // context; both fail with the prefix naming the service principal.
  const std::string answers[] = {foreign.token, "garbage"};
  for (const auto& answer : answers) {
    GssapiSession session = start(kService);
    ASSERT_TRUE(session.step("").ok());
    auto result = session.step(answer);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("GSSAPI error for MSSQLSvc/localhost:1433: ", 0), 0u) << result.error();
    EXPECT_FALSE(session.complete());
    EXPECT_FALSE(session.step("").ok());  // a failed context is not continued
  }
}

}  // namespace
