// The one place where the client touches the socket: plain bytes until the TLS handshake,
// the handshake wrapped in PRELOGIN packets, then TLS records over the whole connection.
// OpenSSL works on memory BIOs so that framing the handshake stays in our hands.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "engine/tds/packet.h"
#include "engine/tds/transport.h"
#include "platform/system/os_error.h"

namespace engine::tds {

namespace {

std::string openssl_error_text(const char* what) {
  std::string text = what;
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  return text;
}

class SocketTransport : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  ~SocketTransport() override {
    // The server sees the connection closed: no TLS close_notify and no logout first.
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }

  common::Status send(std::string_view bytes) override {
    if (!ssl_) return write_all(bytes);
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      ERR_clear_error();
      const int written = SSL_write(ssl_, bytes.data(), chunk);
      if (written <= 0) return common::fail(openssl_error_text("TLS write failed"));
      bytes.remove_prefix(static_cast<std::size_t>(written));
      if (common::Status flushed = flush_tls_output(); !flushed) return flushed;
    }
    return {};
  }

  common::Result<std::string> receive() override {
    if (!ssl_) return read_some();
    for (;;) {
      char buffer[16384];
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) return common::fail(std::string(CONNECTION_CLOSED_TEXT));
      if (error != SSL_ERROR_WANT_READ) return common::fail(openssl_error_text("TLS read failed"));
      common::Result<std::string> raw = read_some();
      if (!raw) return raw;
      BIO_write(network_in_, raw->data(), static_cast<int>(raw->size()));
    }
  }

  ClientStatus start_tls() override {
    using Kind = ClientError::Kind;
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_) return fail(Kind::Tls, openssl_error_text("cannot create the TLS context"));
    // TLS inside TDS 7.x pre-login is TLS 1.2 on every server; 1.3 belongs to TDS 8.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    // SQL Server's certificate is usually self-signed: accepted without validation.
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    if (!ssl_) return fail(Kind::Tls, openssl_error_text("cannot create the TLS session"));
    network_in_ = BIO_new(BIO_s_mem());
    network_out_ = BIO_new(BIO_s_mem());
    if (!network_in_ || !network_out_) {
      BIO_free(network_in_);
      BIO_free(network_out_);
      network_in_ = network_out_ = nullptr;
      SSL_free(ssl_);
      ssl_ = nullptr;
      return fail(Kind::Tls, "cannot create the TLS buffers");
    }
    SSL_set_bio(ssl_, network_in_, network_out_);  // no server name indication is set
    SSL_set_connect_state(ssl_);

    PacketReader packets;
    ClientStatus result = handshake(packets);
    if (!result) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return result;
    }
    if (packets.has_buffered_bytes()) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return protocol_failure("unexpected data after the TLS handshake");
    }
    return {};
  }

 private:
  ClientStatus handshake(PacketReader& packets) {
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_);
      const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      // Whatever the handshake produced goes out in PRELOGIN packets.
      std::string out = take_tls_output();
      if (!out.empty()) {
        if (common::Status sent = write_all(frame_message(PacketType::PreLogin, out, DEFAULT_PACKET_SIZE)); !sent) {
          return io_failure(sent.error());
        }
      }
      if (rc == 1) return {};
      if (error != SSL_ERROR_WANT_READ) return fail(ClientError::Kind::Tls, openssl_error_text("handshake failed"));
      // The server's handshake records arrive in PRELOGIN (or, from old servers, reply) packets.
      for (;;) {
        ClientResult<std::optional<Packet>> packet = packets.next();
        if (!packet) return common::fail_with(packet.error());
        if (packet.value()) {
          const Packet& p = *packet.value();
          if (p.type != static_cast<std::uint8_t>(PacketType::PreLogin) &&
              p.type != static_cast<std::uint8_t>(PacketType::TabularResult)) {
            return protocol_failure("unexpected packet type " + std::to_string(p.type) + " in the TLS handshake");
          }
          BIO_write(network_in_, p.payload.data(), static_cast<int>(p.payload.size()));
          break;
        }
        common::Result<std::string> raw = read_some();
        if (!raw) return io_failure(raw.error());
        packets.feed(raw.value());
      }
    }
  }

  std::string take_tls_output() {
    std::string out;
    char buffer[16384];
    int n = 0;
    while ((n = BIO_read(network_out_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  common::Status flush_tls_output() {
    const std::string out = take_tls_output();
    return out.empty() ? common::Status{} : write_all(out);
  }

  common::Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::fail(platform::os_error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  common::Result<std::string> read_some() {
    char buffer[32768];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
      if (n == 0) return common::fail(std::string(CONNECTION_CLOSED_TEXT));
      if (errno == EINTR) continue;
      return common::fail(platform::os_error_text(errno));
    }
  }

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* network_in_ = nullptr;   // owned by ssl_
  BIO* network_out_ = nullptr;  // owned by ssl_
};

}  // namespace

std::unique_ptr<Transport> make_socket_transport(int fd) { return std::make_unique<SocketTransport>(fd); }

}  // namespace engine::tds
