// settings.ini: the connection and the last target database, kept between runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/app_state.h"

namespace app {

// Put in front of every protected password value; a value without it is a plain password.
inline constexpr std::string_view PROTECTED_PASSWORD_MARKER = "orv-aesgcm:";

// settings.ini in the application-data folder; absent without one. Creates nothing.
std::optional<std::filesystem::path> settings_file_path();

// Rewrites settings.ini whole from the state (server and target trimmed, password protected,
// or empty when it cannot be protected), always as five lines: any line or paragraph break
// inside a value is written as a blank. Every failure is ignored.
void save_settings(const AppState& state);

// Applies settings.ini, when present and valid UTF-8, to server, windows_auth, user, password
// and target_database. Every failure is ignored.
void load_settings(AppState& state);

}  // namespace app
