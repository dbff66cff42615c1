// Prints what the work on the main thread costs: the inspection that runs on every keystroke
// in the backup-path field, and one activity-log line with its append to app.log. Medians of
// single calls.
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/activity_log.h"
#include "app/core/backup_inspection.h"
#include "platform/system/environment.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds an archive in which the single backup entry follows small_entries text entries, so the
// inspection has to pass over all of them before it finds the backup.
void make_zip(const fs::path& path, int small_entries, std::size_t backup_size) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  static const std::string small(100, 's');
  // Static so the data outlives zip_source_buffer, which does not copy it and is read at
  // zip_close; its contents are reassigned on each call.
  static std::string big;
  big.assign(backup_size, 'b');
  for (int i = 0; i < small_entries; ++i) {
    zip_file_add(archive, ("notes/" + std::to_string(i) + ".txt").c_str(),
                 zip_source_buffer(archive, small.data(), small.size(), 0), 0);
  }
  zip_file_add(archive, "Sales_full.bak", zip_source_buffer(archive, big.data(), big.size(), 0), 0);
  zip_close(archive);
}

// Times every call separately and returns the median, so a few slow calls do not move the result;
// with 201 calls, nth_element puts the 101st smallest time at index 100.
template <class F>
double microseconds_per_call(int calls, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + calls / 2, times.end());
  return times[calls / 2];
}

}  // namespace

int main() {
  platform::name_local_time_zone();  // as the program does at start
  std::string pattern = (fs::temp_directory_path() / "orv-bench.XXXXXX").string();
  fs::path dir = mkdtemp(pattern.data());
  // app.log is written under this temporary folder, so append_log never touches the user's
  // configuration.
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  fs::path bak = dir / "Sales_full.bak";
  std::ofstream(bak) << std::string(1 << 20, 'x');
  std::printf("select_backup_file, .bak file:                     %8.1f us\n", microseconds_per_call(2000, [&] {
                app::AppState s;
                app::select_backup_file(s, bak.string());
              }));

  struct Case {
    const char* name;
    int entries;
    std::size_t size;
  } cases[] = {
      {"ZIP, 1 entry of 1 MB", 0, 1 << 20},
      {"ZIP, 1 entry of 256 MB", 0, 256u << 20},
      {"ZIP, backup after 1000 other entries", 1000, 1 << 20},
      {"ZIP, backup after 10000 other entries", 10000, 1 << 20},
  };
  for (const auto& c : cases) {
    fs::path zip = dir / "archive.zip";
    make_zip(zip, c.entries, c.size);
    // Fewer calls for the 10000-entry archive, whose single inspection costs the most; an odd
    // count gives one middle value.
    int calls = c.entries >= 10000 ? 31 : 201;
    std::printf("select_backup_file, %-38s %8.1f us (archive %.1f MB)\n", c.name,
                microseconds_per_call(calls,
                                      [&] {
                                        app::AppState s;
                                        app::select_backup_file(s, zip.string());
                                      }),
                static_cast<double>(fs::file_size(zip)) / 1048576);
  }

  app::AppState state;
  std::printf("append_log (app.log open, write, close):           %8.1f us\n",
              microseconds_per_call(5000, [&] { app::append_log(state, "Copied 123.4 MB."); }));
  fs::remove_all(dir);
  return 0;
}
