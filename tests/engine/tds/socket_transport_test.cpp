// The socket transport against an OpenSSL server on the other end of a socket pair: the TLS
// handshake in PRELOGIN packets, then what a server may do that SQL Server never does.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "engine/tds/packet.h"
#include "engine/tds/transport.h"

namespace engine::tds {
namespace {

// A TLS 1.2 server with a fresh self-signed certificate, speaking over `fd` through memory
// buffers: the handshake wrapped in PRELOGIN packets, as SQL Server does.
class TlsServer {
 public:
  explicit TlsServer(int fd) : fd_(fd) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("TESTSQL"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_sign(certificate, key, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_use_certificate(context_, certificate);
    SSL_CTX_use_PrivateKey(context_, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    ssl_ = SSL_new(context_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~TlsServer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    close(fd_);
  }

  // Runs the server's side of the handshake; true when it completed.
  bool handshake() {
    PacketReader packets;
    for (;;) {
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) break;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return false;
      const std::string out = take_output();
      if (!out.empty()) write_raw(frame_message(PacketType::PreLogin, out, DEFAULT_PACKET_SIZE));
      for (;;) {
        auto packet = packets.next();
        if (!packet.ok()) return false;
        if (packet.value()) {
          BIO_write(in_, packet.value()->payload.data(), static_cast<int>(packet.value()->payload.size()));
          break;
        }
        char buffer[16384];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        packets.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
    const std::string out = take_output();
    if (!out.empty()) write_raw(frame_message(PacketType::PreLogin, out, DEFAULT_PACKET_SIZE));
    return true;
  }

  // Application data in one TLS record each, sent in one write.
  void send_records(std::initializer_list<std::string_view> records) {
    for (std::string_view record : records) SSL_write(ssl_, record.data(), static_cast<int>(record.size()));
    write_raw(take_output());
  }

  // A HelloRequest: the server asks the client to start a new handshake.
  void request_renegotiation() {
    SSL_renegotiate(ssl_);
    SSL_do_handshake(ssl_);
    write_raw(take_output());
  }

 private:
  std::string take_output() {
    std::string out;
    char buffer[16384];
    int n = 0;
    while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  void write_raw(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

struct Connected {
  std::unique_ptr<Transport> client;
  std::unique_ptr<TlsServer> server;
};

Connected connected_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Connected pair{make_socket_transport(fds[0]), std::make_unique<TlsServer>(fds[1])};
  bool server_done = false;
  std::thread server([&] { server_done = pair.server->handshake(); });
  const ClientStatus tls = pair.client->start_tls();
  server.join();
  EXPECT_TRUE(tls.ok()) << tls.error().text();
  EXPECT_TRUE(server_done);
  return pair;
}

// Whether the server spoke unasked is seen in every layer that may hold its bytes: the
// socket, and the TLS records read together with the last answer.
TEST(SocketTransport, UnreadBytesAreSeenInTheSocketAndInTheTlsLayer) {
  Connected pair = connected_pair();
  ASSERT_EQ(pair.client->has_unread_bytes().value(), false);

  pair.server->send_records({"answer", "stray"});
  auto answer = pair.client->receive();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer.value(), "answer");
  EXPECT_EQ(pair.client->has_unread_bytes().value(), true);  // the stray record is buffered
  EXPECT_EQ(pair.client->receive().value(), "stray");
  EXPECT_EQ(pair.client->has_unread_bytes().value(), false);

  pair.server->send_records({"later"});
  EXPECT_EQ(pair.client->has_unread_bytes().value(), true);  // still in the socket
}

// SQL Server never renegotiates. A request to do so ends the connection with one clear text,
// whether it comes between two exchanges or in the middle of one.
TEST(SocketTransport, ARenegotiationRequestEndsTheConnectionWithAClearText) {
  const std::string refused =
      "Error forming TLS connection: the server asked for a TLS renegotiation, which the client refuses";
  {
    SCOPED_TRACE("between two exchanges");
    Connected pair = connected_pair();
    pair.server->request_renegotiation();
    auto unread = pair.client->has_unread_bytes();
    ASSERT_FALSE(unread.ok());
    EXPECT_EQ(unread.error().text(), refused);
    EXPECT_EQ(pair.client->send("next request").error().text(), refused);
  }
  {
    SCOPED_TRACE("while an answer is read");
    Connected pair = connected_pair();
    pair.server->request_renegotiation();
    pair.server->send_records({"answer"});
    auto answer = pair.client->receive();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), refused);
    EXPECT_EQ(pair.client->send("next request").error().text(), refused);
  }
}

}  // namespace
}  // namespace engine::tds
