#include "platform/system/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The program names the time zone at start; one that the user set stays as it is.
TEST(LocalTimeZone, IsNamedWhenUnsetAndKeptWhenSet) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  std::tm moment{};
  moment.tm_year = 124;
  moment.tm_mon = 6;
  moment.tm_mday = 1;
  moment.tm_hour = 12;
  moment.tm_isdst = -1;
  unsetenv("TZ");
  std::tm copy = moment;
  const std::time_t unnamed = std::mktime(&copy);
  platform::name_local_time_zone();
  EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
  copy = moment;
  EXPECT_EQ(std::mktime(&copy), unnamed) << "the same local time";

  setenv("TZ", "Europe/Berlin", 1);
  platform::name_local_time_zone();
  EXPECT_STREQ(std::getenv("TZ"), "Europe/Berlin");
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
