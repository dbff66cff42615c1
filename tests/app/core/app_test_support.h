// Shared fixtures of the application-core tests: a private configuration folder per test,
// file helpers, ZIP archives built on the spot, and a runner that records what tasks do.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/message.h"
#include "app/core/task_runner.h"
#include "odd_files.h"

namespace apptest {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "orv-app-test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Strips "[HH:MM:SS] " after checking its form.
inline std::string without_stamp(const std::string& line) {
  EXPECT_GE(line.size(), 11u) << line;
  if (line.size() < 11) return line;
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[3], ':');
  EXPECT_EQ(line[6], ':');
  EXPECT_EQ(line.substr(9, 2), "] ");
  return line.substr(11);
}

inline std::vector<std::string> without_stamps(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(without_stamp(line));
  return out;
}

inline void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

// In the child of expect_finishes_within: runs the work and ends the process, with status 1 and
// the failures' texts on the error stream when one of its expectations failed.
template <class Work>
[[noreturn]] void run_and_exit(Work& work) {
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  int before = result.total_part_count();  // the parent's earlier failures come along
  work();
  bool failed = false;
  for (int i = before; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.failed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(), part.message());
  }
  std::_Exit(failed ? 1 : 0);
}

// Runs the work in a child process that an alarm ends after the limit: work that blocks fails
// the test instead of stopping the run. A failed expectation inside the work fails it too.
template <class Work>
void expect_finishes_within(unsigned seconds, Work&& work) {
  EXPECT_EXIT(
      {
        alarm(seconds);
        run_and_exit(work);
      },
      ::testing::ExitedWithCode(0), "");
}

// Puts each odd file that is not a regular one (a folder, a link to a folder, a link to a
// device, a FIFO nobody reads) and a FIFO with a reader at `path`, and runs the writer against
// it, bounded in time: it must neither block nor write into the FIFO.
template <class Writer>
void expect_writes_nothing_but_regular_files(const fs::path& path, Writer&& writer) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool reader;
  };
  std::vector<Case> cases;
  for (const auto& odd : odd_files::cases(1)) {
    if (odd.open_error != 0) cases.push_back({odd.name, odd.make, false});
  }
  cases.push_back({"a FIFO with a reader", make_fifo, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    c.make(path);
    const fs::file_type type = fs::status(path).type();
    int reader = c.reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    expect_finishes_within(10, writer);
    EXPECT_EQ(fs::status(path).type(), type);
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
      ::close(reader);
    }
  }
}

struct ZipEntry {
  std::string name;
  std::string data;
  bool encrypted = false;
};

inline void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    ASSERT_NE(source, nullptr);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    if (entry.encrypted) {
      ASSERT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret"), 0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// Each test gets its own configuration folder (settings.ini, app.log) and temporary files.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir();
    config_home = root / "config";
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path app_folder() const { return config_home / "OrvandellePelvarisco"; }
  fs::path log_path() const { return app_folder() / "app.log"; }
  fs::path settings_path() const { return app_folder() / "settings.ini"; }
  std::vector<std::string> log_file_lines() const { return lines_of(read_file(log_path())); }

  fs::path root;
  fs::path config_home;
};

// Records every operation; background work runs at once on the calling thread, so a test sees
// the delivered messages as soon as run_task returns.
class RecordingRunner : public app::TaskRunner {
 public:
  void deliver(app::Message message) override {
    std::lock_guard lock(mutex);
    delivered.push_back(std::move(message));
  }
  void browse_for_backup() override { ++browses; }
  void copy_to_clipboard(std::string text) override { clipboard.push_back(std::move(text)); }
  void beep() override { ++beeps; }
  void start_in_background(std::function<void()> work) override {
    ++background_starts;
    work();
  }

  std::mutex mutex;
  std::vector<app::Message> delivered;
  std::vector<std::string> clipboard;
  int browses = 0;
  int beeps = 0;
  int background_starts = 0;
};

}  // namespace apptest
