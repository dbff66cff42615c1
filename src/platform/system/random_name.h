// Unpredictable parts of file names that other users of the machine must not guess.
#pragma once

#include <string>

namespace platform {

// 16 lower-case hex digits from the kernel's random source.
std::string random_name_part();

}  // namespace platform
