// The key that protects the settings password, kept in the user's Secret Service keyring.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

using SettingsKey = std::array<std::uint8_t, 32>;

// What the keyring holds for the settings key.
struct StoredSettingsKey {
  enum class Status {
    Found,
    NoKey,        // no key, or none in a usable form
    Unavailable,  // the key is there but stays locked, or the keyring cannot be reached
  };
  Status status = Status::Unavailable;
  SettingsKey key{};  // only with Found
};

// The stored key, asking the keyring first to unlock a locked one (the desktop shows its own
// prompt, and this waits for the answer or for the keyring to end). Only an item this program
// made counts, judged by what it holds once unlocked.
StoredSettingsKey read_settings_key();
// The stored key; absent when there is none or it cannot be had.
std::optional<SettingsKey> load_settings_key();
// The stored key, created and stored first when there is none; absent without a keyring, and
// never created while a stored key stays locked.
std::optional<SettingsKey> load_or_create_settings_key();
// Replaces the stored key (used to stand in for another user's keyring).
bool store_settings_key(const SettingsKey& key);
// Removes the stored key; true when the keyring answered.
bool clear_settings_key();

}  // namespace platform
