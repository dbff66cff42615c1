/*
 * Draws 64 bits from getrandom, retrying when interrupted, and falls back to std::random_device
 * after a short read or an error.
 */
#include "platform/system/random_name.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace platform {

std::string random_name_part() {
  std::uint64_t value = 0;
  ssize_t got = 0;
  do {
    got = ::getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof value)) {
    std::random_device fallback;
    value = (std::uint64_t{fallback()} << 32) | fallback();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string digits(RANDOM_NAME_SIZE, '0');
  // Each step writes the value's low four bits from the last digit backwards, so a value of 255
  // ends in "ff".
  for (std::size_t i = RANDOM_NAME_SIZE; i-- > 0; value >>= 4) digits[i] = hex[value & 15];
  return digits;
}

}  // namespace platform
