// Environment stand-ins: the computer's name and the user's temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// $COMPUTERNAME when set and valid UTF-8, else the host name; absent when neither is known.
std::optional<std::string> computer_name();

// The user's temporary folder: $TMPDIR, else /tmp.
std::filesystem::path temporary_folder();

}  // namespace platform
