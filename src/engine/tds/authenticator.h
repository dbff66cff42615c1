// Integrated authentication, one security token at a time, as the login driver runs it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace engine::tds {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The first call gets an empty input and gives the first token; an empty result means
  // there is nothing to send back. The error is the authenticator's whole text.
  virtual common::Result<std::string> step(std::string_view server_token) = 0;
};
using AuthenticatorFactory =
    std::function<common::Result<std::unique_ptr<Authenticator>>(const std::string& service_principal_name)>;

}  // namespace engine::tds
