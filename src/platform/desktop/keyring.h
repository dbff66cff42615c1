// The key that protects the settings password, kept in the user's Secret Service keyring.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

using SettingsKey = std::array<std::uint8_t, 32>;

// The stored key; absent when there is none or the keyring cannot be reached.
std::optional<SettingsKey> load_settings_key();
// The stored key, created and stored first when there is none; absent without a keyring.
std::optional<SettingsKey> load_or_create_settings_key();
// Replaces the stored key (used to stand in for another user's keyring).
bool store_settings_key(const SettingsKey& key);
// Removes the stored key; true when the keyring answered.
bool clear_settings_key();

}  // namespace platform
