/*
 * Tests the activity log and the crash hook. time_stamp_at must give the UTC time of day.
 * append_log must put each stamped entry both in the log file and in AppState's in-memory list,
 * and must keep the in-memory copy when the file cannot be written. log_file_path must come from
 * XDG_CONFIG_HOME, or else fall back to HOME. The crash tests put an xdg-open script first on PATH
 * and watch for the file it writes, to see what the hook asked to open.
 */
#include "app/core/activity_log.h"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "app/core/app_state.h"
#include "app_test_support.h"

namespace {

using namespace apptest;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(TimeStamp, IsTheUtcTimeOfDay) {
  struct Case {
    long long since_epoch;
    const char* expected;
  } cases[] = {
      {0, "00:00:00"},
      {86399, "23:59:59"},                        // one second before midnight
      {86400, "00:00:00"},                        // midnight
      {1700000000, "22:13:20"},                   // 2023-11-14 22:13:20 UTC
      {-1, "00:00:00"},                           // before 1970
      {-86400LL * 365 * 10 - 12345, "00:00:00"},  // long before 1970
  };
  // The two negative cases expect 00:00:00 rather than the wrapped time of day, so any instant
  // before 1970 must come out as midnight.
  for (const auto& c : cases) {
    EXPECT_EQ(app::time_stamp_at(system_clock::time_point(seconds(c.since_epoch))), c.expected) << c.since_epoch;
  }
  // Sub-second parts are cut, not rounded.
  EXPECT_EQ(app::time_stamp_at(system_clock::time_point(seconds(59)) + std::chrono::milliseconds(999)), "00:00:59");
}

class ActivityLog : public AppTest {};

TEST_F(ActivityLog, AppendsTheStampedLineToTheFileAndThenToMemory) {
  app::AppState state;
  app::append_log(state, "first");
  app::append_log(state, "");
  app::append_log(state, "two\nlines");
  ASSERT_EQ(state.log.size(), 3u);
  EXPECT_EQ(without_stamps(state.log), (std::vector<std::string>{"first", "", "two\nlines"}));
  EXPECT_EQ(state.log[1].size(), 11u);  // an empty text still ends with the blank after the bracket
  // The file holds the same entries, each ended by one line feed, so the embedded line feed
  // puts the rest of that text on a line of its own.
  std::string file = read_file(log_path());
  EXPECT_EQ(file, state.log[0] + "\n" + state.log[1] + "\n" + state.log[2] + "\n");
  // Three entries make four file lines, because the line feed inside the third entry splits it in
  // two.
  EXPECT_EQ(log_file_lines().size(), 4u);
}

TEST_F(ActivityLog, AppendsToAnExistingFileAndRecreatesARemovedFolder) {
  write_file(log_path(), "earlier\n");
  app::AppState state;
  app::append_log(state, "one");
  // Removing the folder also drops "earlier" and "one". A file that holds just "two" therefore
  // shows that the second append recreated the folder, while memory keeps both entries.
  fs::remove_all(app_folder());
  app::append_log(state, "two");
  EXPECT_EQ(without_stamps(log_file_lines()), (std::vector<std::string>{"two"}));
  EXPECT_EQ(state.log.size(), 2u);
}

TEST_F(ActivityLog, WithoutAConfigurationFolderOnlyMemoryIsWritten) {
  // With neither variable set there is no log path, and append_log must not create the folder
  // either.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  app::AppState state;
  app::append_log(state, "kept in memory");
  EXPECT_EQ(without_stamps(state.log), (std::vector<std::string>{"kept in memory"}));
  EXPECT_FALSE(app::log_file_path().has_value());
  EXPECT_FALSE(fs::exists(app_folder()));
}

TEST_F(ActivityLog, FallsBackToDotConfigInHomeAndIgnoresARelativeConfigHome) {
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  setenv("HOME", root.c_str(), 1);
  EXPECT_EQ(app::log_file_path(), root / ".config" / "OrvandellePelvarisco" / "app.log");
  // An empty XDG_CONFIG_HOME is handled like a relative one, so HOME decides the path.
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(app::log_file_path(), root / ".config" / "OrvandellePelvarisco" / "app.log");
}

// Only a regular file (or none yet) is appended to; nothing else at the name blocks the line.
TEST_F(ActivityLog, AnythingButARegularLogFileIsIgnoredAndTheLineStillReachesMemory) {
  expect_writes_nothing_but_regular_files(log_path(), [] {
    app::AppState state;
    app::append_log(state, "still shown");
    EXPECT_EQ(state.log.size(), 1u);
  });
}

TEST(CrashText, NamesTheLocationAndTheMessageOnTheNextLine) {
  // Without a message, the text has neither the trailing colon nor a second line.
  EXPECT_EQ(app::crash_text({"src/f.cpp", 12, 5, std::string("it broke")}), "panicked at src/f.cpp:12:5:\nit broke");
  EXPECT_EQ(app::crash_text({"src/f.cpp", 12, 5, std::nullopt}), "panicked at src/f.cpp:12:5");
}

// The crash hook opens app.log with xdg-open; a stand-in on PATH records what it was given.
class CrashHook : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fs::path bin = root / "bin";
    opened = root / "opened.txt";
    // The script writes its argument to a .tmp name and then renames it, so opened exists only
    // once it holds its full content, and wait_for_opened never reads half of it.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened.string() + ".tmp\"\nmv \"" +
                                     opened.string() + ".tmp\" \"" + opened.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // TearDown puts back the saved value, which is an empty string when PATH was unset.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    AppTest::TearDown();
  }
  bool wait_for_opened() {
    // Polls up to 200 times at 25 ms each, about five seconds, for the script to finish.
    for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(opened);
  }
  fs::path opened;
  std::string saved_path;
};

TEST_F(CrashHook, WritesTheCrashLineAndOpensTheLog) {
  app::AppState state;
  app::append_log(state, "before");
  app::crash_hook({"src/f.cpp", 12, 5, std::string("it broke")});
  auto lines = log_file_lines();
  // There are three lines: "before", the stamped crash line, and the message, which crash_text
  // puts after a line feed so it lands unstamped on a line of its own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(without_stamp(lines[1]), "CRASH: panicked at src/f.cpp:12:5:");
  EXPECT_EQ(lines[2], "it broke");
  // The crash line goes only to the file, so memory still holds a single entry.
  EXPECT_EQ(state.log.size(), 1u);
  ASSERT_TRUE(wait_for_opened());
  EXPECT_EQ(read_file(opened), log_path().string());
}

TEST_F(CrashHook, IsReachedThroughTheInstalledHookFromAnotherThread) {
  app::install_crash_hook();
  std::thread([] {
    try {
      common::panic("worker failed");
    } catch (...) {
      common::run_crash_hook(common::describe_current_exception());
    }
  }).join();
  // Clearing the hook keeps it from firing in later tests.
  common::set_crash_hook(nullptr);
  auto lines = log_file_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(without_stamp(lines[0]).starts_with("CRASH: panicked at ")) << lines[0];
  // The recorded location names this test file, so the panic's call site is what gets reported.
  EXPECT_NE(lines[0].find("activity_log_test.cpp:"), std::string::npos);
  EXPECT_EQ(lines[1], "worker failed");
  EXPECT_TRUE(wait_for_opened());
}

TEST_F(CrashHook, WithoutAConfigurationFolderLeavesNoTraceAndOpensNothing) {
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  app::crash_hook({"f", 1, 2, std::nullopt});
  // Gives any launched opener time to write before the test checks that nothing was opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_FALSE(fs::exists(app_folder()));
}

TEST_F(CrashHook, AnExceptionEscapingAThreadEndsTheProcessWith101AfterTheCrashLine) {
  // The block runs in a child process that must exit with 101; the parent then reads the crash
  // lines the child left in the log file.
  EXPECT_EXIT(
      {
        app::install_crash_hook();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(101), "");
  auto lines = log_file_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(without_stamp(lines[0]).starts_with("CRASH: panicked at ")) << lines[0];
  EXPECT_EQ(lines[1], "escaped");
}

}  // namespace
