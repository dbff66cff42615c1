/*
 * Drives a GSSAPI initiator context over the SPNEGO mechanism for integrated login, and wraps it
 * as an Authenticator. GssapiSession::start imports the target principal name. Each later step
 * call feeds a server token to gss_init_sec_context and returns the next token to send, while two
 * flags track whether the context has started and whether it is complete. The session owns the
 * imported name and the context handle and frees both on destruction; a move hands the handles
 * over and leaves the source empty. Failures become text built from the GSSAPI status codes, with
 * a Kerberos credential check added when no credentials were found.
 */
#include "engine/tds/gssapi_auth.h"

#include <gssapi/gssapi_krb5.h>

#include <utility>

namespace engine::tds {
namespace {

// SPNEGO, 1.3.6.1.5.5.2: what a SQL Server expects inside SSPI data.
gss_OID_desc spnego_mechanism{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// Collects every message GSSAPI has for one status code. gss_display_status returns one message
// per call and leaves `context` nonzero while more remain, so the loop runs until it is zero
// again. Trailing spaces, dots, newlines and NULs are trimmed, empty parts are dropped, and the
// rest are joined with "; ". A display failure stops the loop and keeps what was already
// collected, which may be an empty string.
std::string status_texts(OM_uint32 code, int type) {
  std::string text;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message{0, nullptr};
    const OM_uint32 major = gss_display_status(&minor, code, type, &spnego_mechanism, &context, &message);
    if (GSS_ERROR(major)) break;
    std::string part(static_cast<const char*>(message.value), message.length);
    gss_release_buffer(&minor, &message);
    while (!part.empty() && (part.back() == ' ' || part.back() == '.' || part.back() == '\n' || part.back() == '\0'))
      part.pop_back();
    if (part.empty()) continue;
    if (!text.empty()) text += "; ";
    text += part;
  } while (context != 0);
  return text;
}

// The major text comes first, and a nonzero minor code adds its mechanism text after a colon, as
// "<major text>: <minor text>". A minor code whose text is empty adds nothing.
std::string status_text(OM_uint32 major, OM_uint32 minor) {
  std::string text = status_texts(major, GSS_C_GSS_CODE);
  if (minor != 0) {
    const std::string minor_text = status_texts(minor, GSS_C_MECH_CODE);
    if (!minor_text.empty()) text += ": " + minor_text;
  }
  return text;
}

std::string gssapi_error(OM_uint32 major, OM_uint32 minor, const std::string& target_spn) {
  return "GSSAPI error for " + target_spn + ": " + status_text(major, minor);
}

// SPNEGO reports missing credentials only as "cannot find mechanisms to negotiate"; Kerberos
// itself says why (no ticket cache, expired ticket), which is what the user needs to read.
std::string kerberos_credentials_problem() {
  gss_OID_desc krb5_mechanism{9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
  gss_OID_set_desc mechanisms{1, &krb5_mechanism};
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  OM_uint32 minor = 0;
  // Acquiring initiator credentials with the default name for only the mechanism in `mechanisms`
  // repeats the lookup that SPNEGO made, but a failure now carries that mechanism's own minor
  // status. On success the handle is released at once, and the empty result tells step to add
  // nothing.
  const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                                           &credentials, nullptr, nullptr);
  if (!GSS_ERROR(major)) {
    gss_release_cred(&minor, &credentials);
    return {};
  }
  return status_texts(minor, GSS_C_MECH_CODE);
}

}  // namespace

GssapiSession::GssapiSession(gss_name_t target, std::string target_spn)
    : target_(target), target_spn_(std::move(target_spn)) {}

// The source's handles are swapped for the empty values, so its destructor's release frees nothing
// this object now owns.
GssapiSession::GssapiSession(GssapiSession&& other) noexcept
    : target_(std::exchange(other.target_, GSS_C_NO_NAME)),
      context_(std::exchange(other.context_, GSS_C_NO_CONTEXT)),
      target_spn_(std::move(other.target_spn_)),
      started_(other.started_),
      complete_(other.complete_) {}

// The current handles are released before the source's are taken over, so assigning onto a live
// session does not leak its context or name. Self-assignment is skipped because release would free
// the very handles meant to be kept.
GssapiSession& GssapiSession::operator=(GssapiSession&& other) noexcept {
  if (this != &other) {
    release();
    target_ = std::exchange(other.target_, GSS_C_NO_NAME);
    context_ = std::exchange(other.context_, GSS_C_NO_CONTEXT);
    target_spn_ = std::move(other.target_spn_);
    started_ = other.started_;
    complete_ = other.complete_;
  }
  return *this;
}

GssapiSession::~GssapiSession() { release(); }

// Each handle is freed only when it is set, so a moved-from session, or one that never made a
// context, releases only what it holds.
void GssapiSession::release() {
  OM_uint32 minor = 0;
  if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
}

common::Result<GssapiSession> GssapiSession::start(const std::string& target_spn) {
  // A Kerberos principal name rather than a host-based service name: the latter has no place
  // for the port, and SQL Server registers its SPN with it.
  gss_buffer_desc name_text{target_spn.size(), const_cast<char*>(target_spn.data())};
  gss_name_t target = GSS_C_NO_NAME;
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_import_name(&minor, &name_text, GSS_KRB5_NT_PRINCIPAL_NAME, &target);
  if (GSS_ERROR(major)) return common::fail(gssapi_error(major, minor, target_spn));
  // The session takes ownership of the imported name from here on and frees it in release.
  return GssapiSession(target, target_spn);
}

// Two flags enforce the call order. The first call ignores server_token and passes no input
// buffer. Every later call must carry a token until the context completes. After completion only
// an empty token is accepted, and it returns an empty string. A typical Kerberos exchange takes
// two calls: the first returns the opening token with continue-needed, and the second takes the
// server's reply and completes.
common::Result<std::string> GssapiSession::step(std::string_view server_token) {
  if (complete_) {
    if (server_token.empty()) return std::string();
    return common::fail("GSSAPI error for " + target_spn_ +
                        ": the server sent a token after the security context was complete");
  }
  if (started_ && server_token.empty())
    return common::fail("GSSAPI error for " + target_spn_ +
                        ": the server sent no token to continue the security context");

  gss_buffer_desc input{server_token.size(), const_cast<char*>(server_token.data())};
  gss_buffer_desc output{0, nullptr};
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context_, target_, &spnego_mechanism,
                                               GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                               started_ ? &input : GSS_C_NO_BUFFER, nullptr, &output, nullptr, nullptr);
  // started_ is set even when the call fails, so any later call is treated as a continuation and
  // must carry a server token.
  started_ = true;
  std::string token;
  // The output is copied before gss_release_buffer frees it. An empty output gives an empty token,
  // which happens once the context needs nothing more to be sent.
  if (output.length != 0) token.assign(static_cast<const char*>(output.value), output.length);
  OM_uint32 ignored = 0;
  gss_release_buffer(&ignored, &output);
  if (GSS_ERROR(major)) {
    // A failed context can't be continued; dropping it now keeps a retry from misusing it.
    if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ignored, &context_, GSS_C_NO_BUFFER);
    std::string text = gssapi_error(major, minor, target_spn_);
    // Only a missing-credentials failure runs the extra Kerberos check, and its reason is appended
    // in parentheses when it is not empty.
    if (GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED) {
      const std::string reason = kerberos_credentials_problem();
      if (!reason.empty()) text += " (Kerberos: " + reason + ")";
    }
    return common::fail(text);
  }
  // The context counts as complete when the major status lacks the continue-needed bit. When the
  // bit is set, the caller must send the token and come back with the server's answer.
  complete_ = (major & GSS_S_CONTINUE_NEEDED) == 0;
  return token;
}

namespace {

// Adapts a GssapiSession to the Authenticator interface by forwarding each step unchanged. It owns
// the session, so the context lives exactly as long as the authenticator.
class GssapiAuthenticator : public Authenticator {
 public:
  explicit GssapiAuthenticator(GssapiSession session) : session_(std::move(session)) {}
  common::Result<std::string> step(std::string_view server_token) override { return session_.step(server_token); }

 private:
  GssapiSession session_;
};

}  // namespace

AuthenticatorFactory gssapi_authenticator_factory() {
  // Each call starts a fresh session for the given SPN. A failed start returns its error text and
  // no authenticator.
  return [](const std::string& spn) -> common::Result<std::unique_ptr<Authenticator>> {
    common::Result<GssapiSession> session = GssapiSession::start(spn);
    if (!session) return common::fail(session.error());
    return std::unique_ptr<Authenticator>(std::make_unique<GssapiAuthenticator>(std::move(session.value())));
  };
}

}  // namespace engine::tds
