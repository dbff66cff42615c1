// Protection of a secret for the current user (AES-256-GCM under the keyring's settings key):
// only the same user's keyring turns the protected bytes back into the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Nonce, ciphertext and tag as raw bytes; absent when the keyring or the cipher fails.
std::optional<std::string> protect_for_user(std::string_view secret);
// The secret; absent when it cannot be had: the value is damaged or protected under another
// key, no key is there, or the key stays locked or out of reach. The callers keep such a value
// as it stands, whichever it is.
std::optional<std::string> unprotect_for_user(std::string_view protected_bytes);

}  // namespace platform
