// The driver of the client: it moves bytes between a transport and the sans-io login flow
// and response reader, and runs the authenticator when the login flow asks for it.
#pragma once

#include <memory>

#include "common/result.h"
#include "engine/tds/authenticator.h"
#include "engine/tds/client.h"
#include "engine/tds/transport.h"

namespace engine::tds {

// Logs in over `transport` and returns the connected client. Used by Client::connect with
// a socket transport and by the tests with a scripted one. The error is a client error text.
common::Result<std::unique_ptr<Client>> connect_over(std::unique_ptr<Transport> transport, const ClientConfig& config,
                                                     AuthenticatorFactory authenticators);

}  // namespace engine::tds
