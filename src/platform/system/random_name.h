// Unpredictable parts of file names that other users of the machine must not guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The digits of a random name part: a 64-bit value in hex.
inline constexpr std::size_t RANDOM_NAME_SIZE = 2 * sizeof(std::uint64_t);

// RANDOM_NAME_SIZE lower-case hex digits from the kernel's random source.
std::string random_name_part();

}  // namespace platform
