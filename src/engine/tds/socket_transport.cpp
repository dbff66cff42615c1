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
#include "platform/system/write_all.h"

namespace engine::tds {

namespace {

// The most the server's side of the TLS handshake may take. Its real size is a few kilobytes
// (OpenSSL itself takes certificate chains up to 100 KiB); a server that sends records without
// end would otherwise keep the handshake, and a core, busy forever.
constexpr std::size_t MAX_HANDSHAKE_BYTES = 1024 * 1024;

// SQL Server never renegotiates; a request to do so is refused and ends the connection.
common::Failure<ClientError> renegotiation_refused() {
  return fail(ClientError::Kind::Tls, "the server asked for a TLS renegotiation, which the client refuses");
}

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

  ClientStatus send(std::string_view bytes) override {
    if (!ssl_) return write_raw(bytes);
    if (renegotiation_requested_) return renegotiation_refused();
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      ERR_clear_error();
      const int written = SSL_write(ssl_, bytes.data(), chunk);
      if (written <= 0) return io_failure(tls_failure_text("TLS write failed", written));
      bytes.remove_prefix(static_cast<std::size_t>(written));
      if (ClientStatus flushed = flush_tls_output(); !flushed) return flushed;
    }
    return {};
  }

  ClientResult<std::string> receive() override {
    if (!ssl_) return read_some();
    for (;;) {
      if (renegotiation_requested_) return renegotiation_refused();
      char buffer[16384];
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (renegotiation_requested_) return renegotiation_refused();
      if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) return io_failure(std::string(CONNECTION_CLOSED_TEXT));
      if (error != SSL_ERROR_WANT_READ) return io_failure(tls_failure_text("TLS read failed", n));
      ClientResult<std::string> raw = read_some();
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
    SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION);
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
    // OpenSSL answers a renegotiation request with a warning and goes on; the client must
    // know of it to end the connection instead.
    SSL_set_msg_callback(ssl_, &SocketTransport::on_tls_message);
    SSL_set_msg_callback_arg(ssl_, this);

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
    handshake_done_ = true;
    return {};
  }

  ClientResult<bool> has_unread_bytes() override {
    if (!ssl_) {
      char byte = 0;
      ssize_t n = 0;
      do {
        n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n > 0) return true;
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return false;  // a close shows at the next read
      return io_failure(platform::os_error_text(errno));
    }
    // One read of what the socket holds goes to the TLS layer, which tells data from its own
    // records; a server sending without end is found by its first bytes.
    char buffer[32768];
    ssize_t n = 0;
    do {
      n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      BIO_write(network_in_, buffer, static_cast<int>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return io_failure(platform::os_error_text(errno));
    }
    ERR_clear_error();
    char byte = 0;
    const int peeked = SSL_peek(ssl_, &byte, 1);
    if (renegotiation_requested_) return renegotiation_refused();
    if (peeked > 0 || SSL_pending(ssl_) > 0) return true;
    const int error = SSL_get_error(ssl_, peeked);
    if (error == SSL_ERROR_ZERO_RETURN) return io_failure(std::string(CONNECTION_CLOSED_TEXT));
    if (error != SSL_ERROR_WANT_READ) return io_failure(tls_failure_text("TLS read failed", peeked));
    // Part of a record is there: more of the server's unasked-for message is on its way.
    return BIO_ctrl_pending(network_in_) > 0;
  }

 private:
  static void on_tls_message(int write_p, int /*version*/, int content_type, const void* buf, std::size_t len,
                             SSL* /*ssl*/, void* arg) {
    auto* self = static_cast<SocketTransport*>(arg);
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_HELLO_REQUEST && self->handshake_done_) {
      self->renegotiation_requested_ = true;
    }
  }

  // OpenSSL's queued errors, or, when it queued none, what SSL_get_error says of `rc`.
  std::string tls_failure_text(const char* what, int rc) {
    if (ERR_peek_error() != 0) return openssl_error_text(what);
    const int error = SSL_get_error(ssl_, rc);
    switch (error) {
      case SSL_ERROR_SYSCALL:
        return std::string(what) + ": the connection ended unexpectedly";
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return std::string(what) + ": the TLS session expects a handshake the client does not run";
      default:
        return std::string(what) + ": SSL error " + std::to_string(error);
    }
  }

  ClientStatus handshake(PacketReader& packets) {
    std::size_t handshake_bytes = 0;
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_);
      const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      // Whatever the handshake produced goes out in PRELOGIN packets.
      std::string out = take_tls_output();
      if (!out.empty()) {
        if (ClientStatus sent = write_raw(frame_message(PacketType::PreLogin, out, DEFAULT_PACKET_SIZE)); !sent) {
          return sent;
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
        ClientResult<std::string> raw = read_some();
        if (!raw) return common::fail_with(std::move(raw).error());
        handshake_bytes += raw->size();
        if (handshake_bytes > MAX_HANDSHAKE_BYTES) {
          return fail(ClientError::Kind::Tls, "handshake failed: the server's handshake passes " +
                                                  std::to_string(MAX_HANDSHAKE_BYTES) + " bytes");
        }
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

  ClientStatus flush_tls_output() {
    const std::string out = take_tls_output();
    return out.empty() ? ClientStatus{} : write_raw(out);
  }

  ClientStatus write_raw(std::string_view bytes) {
    if (common::Status sent = platform::send_all(fd_, bytes); !sent) return io_failure(std::move(sent).error());
    return {};
  }

  ClientResult<std::string> read_some() {
    char buffer[32768];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
      if (n == 0) return io_failure(std::string(CONNECTION_CLOSED_TEXT));
      if (errno == EINTR) continue;
      return io_failure(platform::os_error_text(errno));
    }
  }

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* network_in_ = nullptr;   // owned by ssl_
  BIO* network_out_ = nullptr;  // owned by ssl_
  bool handshake_done_ = false;
  bool renegotiation_requested_ = false;
};

}  // namespace

std::unique_ptr<Transport> make_socket_transport(int fd) { return std::make_unique<SocketTransport>(fd); }

}  // namespace engine::tds
