// The server text, and the failures of connect_to_server before any TDS is spoken.
#include "engine/connection/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "engine/connection/database_list.h"

namespace engine {
namespace {

struct AddressCase {
  const char* server;
  const char* host;
  std::uint16_t port;
};

class ParseServerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseServerAddress, GivesHostAndPort) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(parse_server_address(c.server), (ServerAddress{c.host, c.port})) << "server text '" << c.server << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseServerAddress,
    ::testing::Values(
        // Special names, only without a port.
        AddressCase{".", "127.0.0.1", 1433}, AddressCase{"(local)", "127.0.0.1", 1433},
        AddressCase{"localhost", "127.0.0.1", 1433}, AddressCase{"LocalHost", "127.0.0.1", 1433},
        AddressCase{"LOCALHOST", "127.0.0.1", 1433}, AddressCase{"(LOCAL)", "(LOCAL)", 1433},
        AddressCase{"localhost:1444", "localhost", 1444}, AddressCase{".:1444", ".", 1444},
        AddressCase{"(local):5", "(local)", 5},
        // Ports: "+"? digits, at most 65535; anything else gives 1433 with the host unchanged.
        AddressCase{"db:1434", "db", 1434}, AddressCase{"db:+1434", "db", 1434}, AddressCase{"db:001434", "db", 1434},
        AddressCase{"db:0", "db", 0}, AddressCase{"db:65535", "db", 65535}, AddressCase{"db:65536", "db", 1433},
        AddressCase{"db:99999999999999999999", "db", 1433}, AddressCase{"db:", "db", 1433},
        AddressCase{"db:+", "db", 1433}, AddressCase{"db:++1", "db", 1433}, AddressCase{"db:-1", "db", 1433},
        AddressCase{"db: 1434", "db", 1433}, AddressCase{"db:1434 ", "db", 1433}, AddressCase{"db:14 34", "db", 1433},
        AddressCase{"db:14a", "db", 1433}, AddressCase{"db:1434:1", "db", 1433},
        AddressCase{"db:\xD9\xA1", "db", 1433},  // a non-ASCII digit is not a digit
        // Whole texts are host names: instances, commas, blanks.
        AddressCase{"db\\SQLEXPRESS", "db\\SQLEXPRESS", 1433}, AddressCase{"db,1434", "db,1434", 1433},
        AddressCase{" db ", " db ", 1433}, AddressCase{" localhost", " localhost", 1433},
        // Empty hosts and IPv6.
        AddressCase{"", "", 1433}, AddressCase{":", "", 1433}, AddressCase{":1500", "", 1500},
        AddressCase{"::1", "", 1433}, AddressCase{"[::1]:1433", "[", 1433}),
    [](const ::testing::TestParamInfo<AddressCase>& p) { return std::to_string(p.index); });

// A port on loopback where nothing listens: bound, then closed again.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(ConnectToServer, RefusedPortNamesTheParsedAddressAndTheSystemError) {
  const std::uint16_t port = closed_port();
  const std::string server = "127.0.0.1:" + std::to_string(port);
  auto connected = connect_to_server({server, "sa", "pw", "master", false});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, ConnectErrorKind::ConnectFailed);
  EXPECT_EQ(connected.error().text, "Failed to connect to " + server + ": Connection refused (os error 111)");

  // The database list passes the text on unchanged.
  auto listed = list_user_databases(server, "sa", "pw", false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), connected.error().text);
}

TEST(ConnectToServer, DotWithPortConnectsToLocalhostButNamesTheDot) {
  const std::uint16_t port = closed_port();
  auto connected = connect_to_server({".:" + std::to_string(port), "", "", "master", true});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind, ConnectErrorKind::ConnectFailed);
  EXPECT_EQ(connected.error().text.rfind("Failed to connect to .:" + std::to_string(port) + ": ", 0), 0u)
      << connected.error().text;
  EXPECT_NE(connected.error().text.find("(os error 111)"), std::string::npos) << connected.error().text;
}

TEST(ConnectToServer, UnresolvableNamesFailWithTheResolverText) {
  for (const char* server : {"no-such-host.invalid", "(LOCAL)", "db\\SQLEXPRESS"}) {
    auto connected = connect_to_server({server, "sa", "pw", "master", false});
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().kind, ConnectErrorKind::ConnectFailed);
    const std::string prefix = std::string("Failed to connect to ") + server + ":1433: ";
    EXPECT_EQ(connected.error().text.rfind(prefix, 0), 0u) << connected.error().text;
    EXPECT_GT(connected.error().text.size(), prefix.size());
  }
}

TEST(ConnectToServer, PortZeroFailsWithTheSystemError) {
  auto connected = connect_to_server({"127.0.0.1:0", "sa", "pw", "master", false});
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().text.rfind("Failed to connect to 127.0.0.1:0: ", 0), 0u);
  EXPECT_NE(connected.error().text.find("(os error "), std::string::npos) << connected.error().text;
}

// A signal that interrupts a connect does not end the attempt: the connection is made once
// the server takes it. The listener's queue is full, so the kernel drops the first SYN and the
// connect waits for a retransmission (about a second) while signals keep arriving.
TEST(ConnectToServer, ASignalDuringTheConnectWaitsForTheAttemptUnderWay) {
  struct sigaction ignore {};
  ignore.sa_handler = [](int) {};  // no SA_RESTART: the blocked connect returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(listen(listener, 0), 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);  // fills the queue
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::atomic<bool> finished = false;
  std::optional<common::Result<ConnectedClient, ConnectError>> result;
  std::thread connecting([&] {
    result.emplace(
        connect_to_server({"127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "sa", "pw", "master", false}));
    finished = true;
  });
  for (int i = 0; i < 20 && !finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(connecting.native_handle(), SIGUSR1);
  }
  // Room in the queue: the retransmitted SYN is taken; the "server" then closes at once.
  close(accept(listener, nullptr, nullptr));
  const int taken = accept(listener, nullptr, nullptr);
  close(taken);
  connecting.join();
  close(filler);
  close(listener);
  sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, ConnectErrorKind::LoginFailed) << result->error().text;
  EXPECT_TRUE(
      result->error().text.starts_with("SQL Server login handshake error: An error occured during the attempt "
                                       "of performing I/O: "))
      << result->error().text;
}

}  // namespace
}  // namespace engine
