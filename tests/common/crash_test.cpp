/*
 * Checks what a crash report records: for common::panic, the raising file, line, column and
 * message, passed through the installed hook; for any other exception, the catch site's file, with
 * no message when its text is empty.
 */
#include "common/crash.h"

#include <gtest/gtest.h>

namespace {

common::CrashReport last_report;
void remember(const common::CrashReport& report) { last_report = report; }

TEST(Crash, InternalFailureNamesWhereItWasRaised) {
  common::set_crash_hook(&remember);
  int raised_at = 0;
  try {
    // The panic sits on the next line, so this value must match the report's line exactly.
    raised_at = __LINE__ + 1;
    common::panic("boom");
  } catch (...) {
    common::run_crash_hook(common::describe_current_exception());
  }
  EXPECT_NE(last_report.file.find("crash_test.cpp"), std::string::npos);
  EXPECT_EQ(last_report.line, static_cast<std::uint32_t>(raised_at));
  EXPECT_GT(last_report.column, 0u);
  EXPECT_EQ(last_report.message, "boom");
  common::set_crash_hook(nullptr);
}

TEST(Crash, ForeignExceptionNamesTheCatchSiteAndAnEmptyMessageIsAbsent) {
  common::CrashReport report;
  try {
    throw std::runtime_error("");
  } catch (...) {
    report = common::describe_current_exception();
  }
  EXPECT_NE(report.file.find("crash_test.cpp"), std::string::npos);
  EXPECT_FALSE(report.message.has_value());
}

}  // namespace
