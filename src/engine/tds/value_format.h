// Display forms of the server's number, date and identifier encodings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::tds {

// `value` / 10^scale with exactly `scale` decimals ("-12.3400" for money).
std::string format_scaled(std::int64_t value, int scale);
// Sign flag (true: non-negative), then the magnitude as a little-endian integer of 4 to 16 bytes.
std::string format_decimal(bool non_negative, std::string_view magnitude, int scale);
std::string format_guid(std::string_view bytes);
// Days since 1 January of year 1.
std::string format_date(std::uint32_t days);
// Units of 10^-scale seconds since midnight.
std::string format_time(std::uint64_t units, int scale);
std::string format_datetime2(std::uint32_t days, std::uint64_t units, int scale,
                             std::optional<std::int16_t> offset_minutes);
// datetime: days since 1900-01-01 and 1/300 seconds; smalldatetime: days and minutes.
std::string format_datetime(std::int32_t days, std::uint32_t ticks);
std::string format_small_datetime(std::uint16_t days, std::uint16_t minutes);

}  // namespace engine::tds
