// Copying a file inside the kernel (no user-space buffer), replacing the destination.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace platform {

// Copies `from` to `to`, replacing a file already there. Returns the number of bytes
// copied, or the system's error text ("... (os error N)").
common::Result<std::uint64_t> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
