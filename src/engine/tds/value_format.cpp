/*
 * Turns the server's raw number, date, time and identifier encodings into display text. The public
 * functions normalise their inputs and share three stateless helpers: date_text for a day count
 * from year 1, time_text for units of 10^-scale seconds since midnight, and with_point for a
 * 128-bit magnitude with a decimal point placed scale digits from the right.
 */
#include "engine/tds/value_format.h"

#include <cstdio>

namespace engine::tds {

namespace {

// Day counts from year 1 are rebased with these: to 1970 for civil_from_days, and from 1900 for
// datetime and smalldatetime.
constexpr std::int64_t DAYS_FROM_YEAR_1_TO_1970 = 719162;
constexpr std::int64_t DAYS_FROM_YEAR_1_TO_1900 = 693595;

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves the epoch to a March-based year so each leap day falls at the end of a year. 146097 is
  // the number of days in a 400-year cycle, and the negative branch makes the era division round
  // down.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 0 to 9 map to March to December and 10 and 11 to January and
  // February, which belong to the next year, hence the year bump below.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string date_text(std::int64_t days_since_year_1) {
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days_since_year_1 - DAYS_FROM_YEAR_1_TO_1970, year, month, day);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
  return text;
}

std::uint64_t power_of_ten(int n) {
  std::uint64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// Example: units 45296123 at scale 3 give 45296 seconds, so "12:34:56" and fraction 123, written
// ".123"; a fraction of 5 is padded to ".005". Hours are not wrapped at 24.
std::string time_text(std::uint64_t units, int scale) {
  const std::uint64_t per_second = power_of_ten(scale);
  const std::uint64_t seconds = units / per_second;
  char text[64];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  std::string out = text;
  if (scale > 0) {
    std::string fraction = std::to_string(units % per_second);
    out += "." + std::string(static_cast<std::size_t>(scale) - fraction.size(), '0') + fraction;
  }
  return out;
}

std::string unsigned_digits(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

std::string with_point(bool negative, unsigned __int128 magnitude, int scale) {
  std::string digits = unsigned_digits(magnitude);
  if (scale > 0) {
    // Pads so a digit precedes the point: magnitude 5 at scale 3 becomes "0005", then "0.005". A
    // zero magnitude never gets a minus sign.
    if (digits.size() <= static_cast<std::size_t>(scale)) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, ".");
  }
  return (negative && magnitude != 0 ? "-" : "") + digits;
}

}  // namespace

std::string format_scaled(std::int64_t value, int scale) {
  const bool negative = value < 0;
  const unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(static_cast<__int128>(value)))
                                               : static_cast<unsigned __int128>(value);
  return with_point(negative, magnitude, scale);
}

std::string format_decimal(bool non_negative, std::string_view magnitude, int scale) {
  unsigned __int128 v = 0;
  // Reads from the last byte to the first, so the last byte ends up most significant; 16 bytes
  // fill the 128-bit value.
  for (std::size_t i = magnitude.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(magnitude[i]);
  return with_point(!non_negative, v, scale);
}

std::string format_guid(std::string_view b) {
  // Needs at least 16 bytes. The first three groups are printed byte-reversed, the last two in
  // stored order.
  auto byte = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", byte(3),
                byte(2), byte(1), byte(0), byte(5), byte(4), byte(7), byte(6), byte(8), byte(9), byte(10), byte(11),
                byte(12), byte(13), byte(14), byte(15));
  return text;
}

std::string format_date(std::uint32_t days) { return date_text(days); }

std::string format_time(std::uint64_t units, int scale) { return time_text(units, scale); }

std::string format_datetime2(std::uint32_t days, std::uint64_t units, int scale,
                             std::optional<std::int16_t> offset_minutes) {
  if (!offset_minutes) return date_text(days) + " " + time_text(units, scale);
  // The server sends UTC; show the local time of the stored offset, as SQL Server does.
  const __int128 per_day = static_cast<__int128>(86400) * power_of_ten(scale);
  __int128 total =
      static_cast<__int128>(days) * per_day + units + static_cast<__int128>(*offset_minutes) * 60 * power_of_ten(scale);
  // Division truncates toward zero, so a negative total is floored here: total -1800 at scale 0
  // gives days 0 and rest -1800, corrected to days -1 and rest 84600.
  __int128 local_days = total / per_day;
  __int128 rest = total % per_day;
  if (rest < 0) {
    rest += per_day;
    local_days -= 1;
  }
  const int offset = *offset_minutes;
  const int magnitude = offset < 0 ? -offset : offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return date_text(static_cast<std::int64_t>(local_days)) + " " + time_text(static_cast<std::uint64_t>(rest), scale) +
         zone;
}

std::string format_datetime(std::int32_t days, std::uint32_t ticks) {
  // Ticks are 1/300 seconds; adding 1 before dividing by 3 rounds to the nearest millisecond: tick
  // 1 gives 3 ms, tick 2 gives 7 ms.
  const std::uint64_t milliseconds = (static_cast<std::uint64_t>(ticks) * 10 + 1) / 3;
  return date_text(DAYS_FROM_YEAR_1_TO_1900 + days) + " " + time_text(milliseconds, 3);
}

std::string format_small_datetime(std::uint16_t days, std::uint16_t minutes) {
  return date_text(DAYS_FROM_YEAR_1_TO_1900 + days) + " " + time_text(static_cast<std::uint64_t>(minutes) * 60, 0);
}

}  // namespace engine::tds
