// Orvandelle Pelvarisco: restores a SQL Server database from a .bak file or a ZIP archive.
#include <cstdio>
#include <cstdlib>

#include "app/core/activity_log.h"
#include "app/core/boot.h"
#include "app/ui/application.h"
#include "platform/system/environment.h"
#include "platform/system/run_files.h"

int main(int argc, char** argv) {
  platform::name_local_time_zone();
  platform::ignore_file_size_signal();
  platform::remove_run_files_when_the_process_ends();
  app::install_crash_hook();
  auto start_up_file = app::start_up_file_from_arguments(argc, argv);
  const int status = ui::run_application(argc, argv, std::move(start_up_file));
  // A restore worker or a connection attempt still running is not waited for: it ends with
  // the process, and static objects are not torn down under its feet. Its files go first (a
  // server still reading the staged copy keeps it open; the closed connection ends its RESTORE).
  platform::remove_run_files_before_ending();
  std::fflush(nullptr);
  std::_Exit(status);
}
