// settings.ini: the connection and the last target database, kept between runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/app_state.h"

namespace app {

// Put in front of every protected password value; a value without it is a plain password.
inline constexpr std::string_view PROTECTED_PASSWORD_MARKER = "orv-aesgcm:";

// A settings.ini larger than this is not read, as if it were unreadable: the real file is a few
// hundred bytes.
inline constexpr std::size_t SETTINGS_FILE_MAX_SIZE = 1024 * 1024;

// settings.ini in the application-data folder; absent without one. Creates nothing.
std::optional<std::filesystem::path> settings_file_path();

// Rewrites settings.ini whole from the state (server and target trimmed, password protected,
// or the kept protected value as read), always as five lines: any line or paragraph break
// inside a value is written as a blank. A password that cannot be protected (no keyring, or one
// that stays locked) leaves the password value that settings.ini holds as it is. Every failure
// is ignored.
void save_settings(const AppState& state);

// Applies settings.ini, when it is a regular file (or a link to one) of at most
// SETTINGS_FILE_MAX_SIZE bytes and valid UTF-8, to server, windows_auth, user, password
// and target_database. A protected password that does not open (the keyring locked or out of
// reach, the value damaged or protected under another key) leaves the password empty and goes
// to kept_password_value. Every failure is ignored.
void load_settings(AppState& state);

}  // namespace app
