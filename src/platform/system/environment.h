// Environment stand-ins: the computer's name, the user's temporary folder, the time zone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// $COMPUTERNAME when set and valid UTF-8, else the host name; absent when neither is known.
std::optional<std::string> computer_name();

// The name of the program's own folders among the user's (settings, state).
inline constexpr const char* PROGRAM_FOLDER_NAME = "OrvandellePelvarisco";

// The folder an XDG variable such as XDG_CONFIG_HOME or HOME names; absent when it is unset,
// empty or relative (which counts as unset, as XDG says).
std::optional<std::filesystem::path> folder_from_environment(const char* name);

// The user's temporary folder, as an absolute path: $TMPDIR (a relative one taken from the
// working folder), else /tmp.
std::filesystem::path temporary_folder();

// Names the local time zone in TZ when it is not set, as the file the C library reads anyway
// (":/etc/localtime"), so that the time-zone file is read once instead of at every local-time
// conversion: opening a ZIP archive converts each entry's DOS time, and unset, a 10,000-entry
// directory costs 10,000 reads of it. Local times stay the same. Call at start, before any
// thread exists (it changes the environment).
void name_local_time_zone();

// A write past the user's file-size limit (ulimit -f) then fails with EFBIG, which the
// callers clean up after and report, instead of ending the process by SIGXFSZ. Call at start.
void ignore_file_size_signal();

}  // namespace platform
