// Integrated login on Linux: a GSSAPI (MIT Kerberos) initiator context using the SPNEGO
// mechanism and the user's default credentials (the Kerberos ticket cache), whose tokens
// travel in the LOGIN7 record and in SSPI messages.
#pragma once

#include <gssapi/gssapi.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/tds/authenticator.h"

namespace engine::tds {

class GssapiSession {
 public:
  // Prepares a context for the Kerberos principal `target_spn` ("MSSQLSvc/host:port").
  // Nothing is sent to the KDC yet; a malformed name fails here.
  static common::Result<GssapiSession> start(const std::string& target_spn);

  // Feeds the server's token (empty for the first call) and returns the token to send,
  // which may be empty once the context is complete. Errors read "GSSAPI error: ..." with
  // the GSSAPI major and minor status texts.
  common::Result<std::string> step(std::string_view server_token);

  // True once the context is established (the server's final token, if any, was accepted).
  bool complete() const { return complete_; }

  GssapiSession(GssapiSession&& other) noexcept;
  GssapiSession& operator=(GssapiSession&& other) noexcept;
  GssapiSession(const GssapiSession&) = delete;
  GssapiSession& operator=(const GssapiSession&) = delete;
  ~GssapiSession();

 private:
  GssapiSession(gss_name_t target, std::string target_spn);
  void release();

  gss_name_t target_ = GSS_C_NO_NAME;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  std::string target_spn_;
  bool started_ = false;
  bool complete_ = false;
};

// Authenticators over GssapiSession: Kerberos with the user's default credentials.
AuthenticatorFactory gssapi_authenticator_factory();

}  // namespace engine::tds
