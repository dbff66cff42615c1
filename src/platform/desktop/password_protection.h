// Protection of a secret for the current user (AES-256-GCM under the keyring's settings key):
// only the same user's keyring turns the protected bytes back into the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// Nonce, ciphertext and tag as raw bytes; absent when the keyring or the cipher fails.
std::optional<std::string> protect_for_user(std::string_view secret);
enum class UnprotectFailure {
  NotThisKey,          // damaged, protected under another key, or no key is there
  KeyringUnavailable,  // the key is there but stays locked, or the keyring cannot be reached
};
// The secret, or why it cannot be had.
common::Result<std::string, UnprotectFailure> unprotect_for_user(std::string_view protected_bytes);

}  // namespace platform
