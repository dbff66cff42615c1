// Opening a file with the desktop's default handler.
#pragma once

#include <filesystem>

namespace platform {

// Starts xdg-open on the path in a detached process and returns at once; any failure is ignored.
// Safe to call on a failing thread (no locks, no allocation after the fork).
void open_with_default_handler(const std::filesystem::path& path);

}  // namespace platform
