// The connected client and its driver: the only code that moves bytes between the transport
// and the sans-io login flow and response reader.
#include "engine/tds/client.h"

#include <unistd.h>

#include "engine/tds/driver.h"
#include "engine/tds/gssapi_auth.h"
#include "engine/tds/login_flow.h"
#include "engine/tds/response_reader.h"

namespace engine::tds {

namespace {

// The most the pre-login and login responses may take: both are small on any real server.
constexpr std::size_t MAX_LOGIN_MESSAGE_SIZE = 4u * 1024 * 1024;

// A server speaks only to answer a request. Bytes it sends unasked would be read as the answer
// to the next request, and every later answer would then belong to the request before it.
ClientStatus expect_silence(Transport& transport, bool buffered, std::string_view where) {
  // Bytes the reader already holds count as unread without asking the transport; otherwise the
  // transport is asked, and its own error passes through as it is.
  ClientResult<bool> unread = buffered ? ClientResult<bool>(true) : transport.has_unread_bytes();
  if (!unread) return common::fail_with(unread.error());
  if (unread.value()) return protocol_failure("unexpected data " + std::string(where));
  return {};
}

}  // namespace

// One logged-in connection: query() sends a request and reads up to its first item, advance()
// pulls the rest item by item, and break_off() ends it for good.
class Client::Impl {
 public:
  Impl(std::unique_ptr<Transport> transport, SessionState session)
      : transport_(std::move(transport)), session_(session) {}

  ClientStatus query(PacketType type, const std::string& sql);
  // The next result item, or the end of the response (with its first unreported error).
  ClientResult<std::optional<ResultItem>> advance();
  // Closes the connection for good, so that the server sees the client leave: every later
  // call fails with `error`.
  common::Failure<ClientError> break_off(ClientError error) {
    // Set before the transport is dropped, so the broken_ checks at the top of advance() and
    // query() stop every later call before it reaches the null transport_.
    broken_ = error;
    transport_.reset();
    return common::fail_with(std::move(error));
  }

 private:
  ClientStatus drain();

  std::unique_ptr<Transport> transport_;
  SessionState session_;
  // Built from session_, which is declared above it and so is initialised first.
  ResponseReader reader_{session_};
  std::optional<ClientError> broken_;  // once set, the connection cannot be used any more
  // A column description that query() read ahead; advance() hands it out before anything else.
  std::optional<ColumnsDescription> pending_columns_;
};

ClientResult<std::optional<ResultItem>> Client::Impl::advance() {
  if (broken_) return common::fail_with(*broken_);
  if (pending_columns_) {
    ColumnsDescription columns = std::move(*pending_columns_);
    pending_columns_.reset();
    return std::optional<ResultItem>(std::move(columns));
  }
  // Loops until the reader yields an item or fails, feeding it freshly received bytes whenever it
  // asks for more. A transport error breaks the connection, and so does a reader failure marked as
  // breaking it; any other failure is returned with the connection still usable.
  while (reader_.open()) {
    ResponseReader::Next next = reader_.next();
    if (auto* item = std::get_if<ResultItem>(&next)) return std::optional<ResultItem>(std::move(*item));
    if (std::holds_alternative<ResponseReader::NeedBytes>(next)) {
      ClientResult<std::string> bytes = transport_->receive();
      if (!bytes) return break_off(std::move(bytes).error());
      reader_.feed(bytes.value());
    } else if (auto* failed = std::get_if<ResponseReader::Failed>(&next)) {
      if (failed->breaks_connection) return break_off(std::move(failed->error));
      return common::fail_with(std::move(failed->error));
    }
  }
  // The reader is closed: the response is over, given as an empty optional.
  return std::optional<ResultItem>{};
}

// Reads off whatever is left of an earlier response, dropping its items and any errors that leave
// the connection usable, so the next request's answer starts clean; only a broken connection stops
// it.
ClientStatus Client::Impl::drain() {
  pending_columns_.reset();
  while (reader_.open()) {
    ClientResult<std::optional<ResultItem>> item = advance();
    if (!item && broken_) return common::fail_with(*broken_);
  }
  return {};
}

ClientStatus Client::Impl::query(PacketType type, const std::string& sql) {
  if (broken_) return common::fail_with(*broken_);
  // The earlier response must be read to its end first, or its remaining items would be taken as
  // this request's answer.
  if (ClientStatus drained = drain(); !drained) return drained;
  // Bytes that arrive while no request is open end the connection, for the reason given at
  // expect_silence.
  if (ClientStatus silent =
          expect_silence(*transport_, reader_.has_buffered_bytes(), "from the server before a request");
      !silent) {
    return break_off(std::move(silent).error());
  }
  // Both kinds carry the session's transaction descriptor and are framed into packets of the
  // session's packet size.
  const std::string payload = type == PacketType::Rpc ? encode_rpc_executesql(sql, session_.transaction_descriptor)
                                                      : encode_sql_batch(sql, session_.transaction_descriptor);
  if (ClientStatus sent = transport_->send(frame_message(type, payload, session_.packet_size)); !sent) {
    return break_off(std::move(sent).error());
  }
  reader_.start();
  // Reads up to the first item, so that an error in answering the request is returned by query()
  // itself; a first item that is a column description is kept in pending_columns_ for advance().
  ClientResult<std::optional<ResultItem>> first = advance();
  if (!first) return common::fail_with(first.error());
  if (first.value()) {
    if (auto* columns = std::get_if<ColumnsDescription>(&*first.value())) pending_columns_ = std::move(*columns);
  }
  return {};
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
std::unique_ptr<Client> Client::wrap(std::unique_ptr<Impl> impl) {
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}
Client::~Client() = default;

common::Status Client::simple_query(const std::string& sql) {
  return with_text(impl_->query(PacketType::SqlBatch, sql));
}

common::Status Client::parameterised_query(const std::string& sql) {
  return with_text(impl_->query(PacketType::Rpc, sql));
}

common::Result<std::optional<ResultItem>> Client::next_item() { return with_text(impl_->advance()); }

// The connection is closed as a protocol error; the returned text is that error as with_text
// renders it.
std::string Client::abandon(std::string protocol_error) {
  return impl_->break_off({ClientError::Kind::Protocol, std::move(protocol_error)}).error.text();
}

// ---------------------------------------------------------------------------------------------
// The login

namespace {

// Reads one whole message (all packets up to end-of-message) during the login.
ClientResult<Packet> read_login_message(Transport& transport, PacketReader& packets) {
  Packet message;
  bool first = true;
  for (;;) {
    // No whole packet is buffered yet: receive more bytes and ask again.
    ClientResult<std::optional<Packet>> packet = packets.next();
    if (!packet) return common::fail_with(packet.error());
    if (!packet.value()) {
      ClientResult<std::string> bytes = transport.receive();
      if (!bytes) return common::fail_with(std::move(bytes).error());
      packets.feed(bytes.value());
      continue;
    }
    Packet& p = *packet.value();
    // The message takes its type from its first packet, and each later packet must have the same
    // one.
    if (first) {
      message.type = p.type;
      first = false;
    } else if (p.type != message.type) {
      return protocol_failure("packet types change within a message");
    }
    // Checked before appending, so the payload never passes MAX_LOGIN_MESSAGE_SIZE: with 4 MiB
    // already held, any further non-empty packet ends the login.
    if (message.payload.size() + p.payload.size() > MAX_LOGIN_MESSAGE_SIZE) {
      return protocol_failure("login response larger than the client accepts");
    }
    message.payload += p.payload;
    if (p.end_of_message()) {
      // The message takes its status from the packet that ends it.
      message.status = p.status;
      return message;
    }
  }
}

// The authenticator's work for one Authenticate action of the login flow.
ClientResult<std::string> authenticate(const LoginFlow::Authenticate& request, const AuthenticatorFactory& factory,
                                       std::unique_ptr<Authenticator>& authenticator) {
  using Kind = ClientError::Kind;
  // A non-empty service principal name starts a new authenticator, replacing the one held across
  // calls; an empty one makes the next step on the authenticator already held.
  if (!request.service_principal_name.empty()) {
    if (!factory) return fail(Kind::Authentication, "integrated authentication is not available");
    common::Result<std::unique_ptr<Authenticator>> created = factory(request.service_principal_name);
    if (!created) return fail(Kind::Authentication, created.error());
    authenticator = std::move(created.value());
  }
  common::Result<std::string> token = authenticator->step(request.server_token);
  if (!token) return fail(Kind::Authentication, token.error());
  return std::move(token).value();
}

std::string local_host_name() {
  // One byte is left out of the buffer's size, so the name ends in NUL even if it was cut; a
  // failing call gives an empty name.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

ClientResult<std::unique_ptr<Client>> log_in(std::unique_ptr<Transport> transport, const ClientConfig& config,
                                             const AuthenticatorFactory& authenticators) {
  // The login flow decides each step and does no input or output: each action it returns is
  // carried out here and its outcome fed back, until Finished yields the session or Failed ends
  // the login.
  LoginFlow flow(config, local_host_name(), static_cast<std::uint32_t>(getpid()));
  PacketReader packets;
  std::unique_ptr<Authenticator> authenticator;
  LoginFlow::Action action = flow.start();
  for (;;) {
    if (auto* exchange = std::get_if<LoginFlow::Exchange>(&action)) {
      if (ClientStatus sent = transport->send(frame_message(exchange->type, exchange->payload, DEFAULT_PACKET_SIZE));
          !sent) {
        return common::fail_with(std::move(sent).error());
      }
      ClientResult<Packet> reply = read_login_message(*transport, packets);
      if (!reply) return common::fail_with(reply.error());
      action = flow.on_message(reply->type, reply->payload);
    } else if (std::holds_alternative<LoginFlow::StartTls>(action)) {
      // Buffered bytes at this point arrived before the handshake, outside TLS, and would
      // otherwise be read as if they came after it.
      if (packets.has_buffered_bytes()) return protocol_failure("unexpected data before the TLS handshake");
      if (ClientStatus tls = transport->start_tls(); !tls) return common::fail_with(tls.error());
      action = flow.on_tls_ready();
    } else if (auto* request = std::get_if<LoginFlow::Authenticate>(&action)) {
      action = flow.on_authenticated(authenticate(*request, authenticators, authenticator));
    } else if (auto* finished = std::get_if<LoginFlow::Finished>(&action)) {
      // Nothing may follow the login response, or it would be read as the answer to the first
      // request.
      if (ClientStatus silent = expect_silence(*transport, packets.has_buffered_bytes(), "after the login response");
          !silent) {
        return common::fail_with(silent.error());
      }
      return Client::wrap(std::make_unique<Client::Impl>(std::move(transport), finished->session));
    } else {
      return common::fail_with(std::get<LoginFlow::Failed>(action).error);
    }
  }
}

}  // namespace

// Takes any transport and authenticator factory; with_text turns the client error into the common
// error text.
common::Result<std::unique_ptr<Client>> connect_over(std::unique_ptr<Transport> transport, const ClientConfig& config,
                                                     AuthenticatorFactory authenticators) {
  return with_text(log_in(std::move(transport), config, authenticators));
}

// A socket transport on `fd`, with GSSAPI for integrated authentication.
common::Result<std::unique_ptr<Client>> Client::connect(int fd, const ClientConfig& config) {
  return connect_over(make_socket_transport(fd), config, gssapi_authenticator_factory());
}

}  // namespace engine::tds
