#include "app/core/activity_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "platform/desktop/app_data.h"
#include "platform/desktop/desktop_open.h"
#include "platform/system/regular_file.h"
#include "platform/system/write_all.h"

namespace app {

std::string time_stamp_at(std::chrono::system_clock::time_point when) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (when.time_since_epoch().count() < 0) s = 0;
  char text[16];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (s / 3600) % 24, (s / 60) % 60, s % 60);
  return text;
}

std::string log_stamp() { return "[" + time_stamp_at(std::chrono::system_clock::now()) + "] "; }

std::optional<std::filesystem::path> log_file_path() {
  auto folder = platform::app_data_folder();
  if (!folder) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  return *folder / "app.log";
}

void append_log_file(std::string_view line) {
  auto path = log_file_path();
  if (!path) return;
  // Only a regular file: a FIFO or a device at that name would block the window or swallow the log.
  int fd = platform::open_regular_file(path->string(), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0) return;
  // One write per entry, so that entries from other threads or other copies of the program
  // land whole, one after another.
  std::string entry(line);
  entry += '\n';
  (void)platform::write_all(fd, entry);
  ::close(fd);
}

void append_log(AppState& state, std::string_view text) {
  std::string line = log_stamp();
  line += text;
  append_log_file(line);
  state.log.push_back(std::move(line));
}

std::string crash_text(const common::CrashReport& report) {
  std::string text =
      "panicked at " + report.file + ":" + std::to_string(report.line) + ":" + std::to_string(report.column);
  if (report.message) text += ":\n" + *report.message;
  return text;
}

void crash_hook(const common::CrashReport& report) {
  append_log_file(log_stamp() + "CRASH: " + crash_text(report));
  auto path = log_file_path();
  if (!path) return;
  platform::open_with_default_handler(*path);
}

namespace {

std::atomic<bool> terminating{false};

[[noreturn]] void report_and_exit() {
  // A second failure while reporting the first must not report again.
  if (!terminating.exchange(true)) {
    common::CrashReport report{__FILE__, __LINE__, 1, std::string("the program was terminated")};
    if (std::exception_ptr failure = std::current_exception()) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        report = common::describe_current_exception();
      }
    }
    try {
      common::run_crash_hook(report);
    } catch (...) {
    }
  }
  std::_Exit(101);
}

}  // namespace

void install_crash_hook() {
  common::set_crash_hook(&crash_hook);
  std::set_terminate(&report_and_exit);
}

}  // namespace app
