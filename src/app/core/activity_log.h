// The activity log, app.log and the crash log.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_state.h"
#include "common/crash.h"

namespace app {

// "HH:MM:SS" of the UTC time of day; a time before 1970 gives "00:00:00".
std::string time_stamp_at(std::chrono::system_clock::time_point when);
// "[HH:MM:SS] ", the stamp in front of every line of the activity log and of app.log, of now.
std::string log_stamp();
// Every stamp is as long as that of any one time of day.
inline const std::size_t LOG_STAMP_SIZE = log_stamp().size();

// app.log in the application-data folder, which is created on every call; absent when there
// is no application-data folder.
std::optional<std::filesystem::path> log_file_path();

// Appends the line and a line feed to app.log (opened and closed for this one line) when app.log
// is a regular file or missing. Every failure is ignored.
void append_log_file(std::string_view line);

// Stamps the text, appends the line to app.log and then to the state's activity log.
void append_log(AppState& state, std::string_view text);

// "panicked at {file}:{line}:{column}", then ":\n" and the message when there is one.
std::string crash_text(const common::CrashReport& report);

// The process-wide crash hook: appends "[{}] CRASH: {}" to app.log and opens app.log with the
// desktop's default handler (not waited for). Runs on the thread that failed.
void crash_hook(const common::CrashReport& report);

// Installs crash_hook with common::set_crash_hook, and a terminate handler that reports an
// exception escaping any thread through it and ends the process with status 101.
void install_crash_hook();

}  // namespace app
