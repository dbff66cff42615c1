// The text of a failed operating-system call: the system's message, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace platform {

std::string os_error_text(int error_number);
// For std::filesystem and other std::error_code failures of the system category.
std::string os_error_text(const std::error_code& error);

}  // namespace platform
