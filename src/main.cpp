// Orvandelle Pelvarisco: restores a SQL Server database from a .bak file or a ZIP archive.
#include <cstdio>
#include <cstdlib>

#include "app/core/activity_log.h"
#include "app/core/boot.h"
#include "app/ui/application.h"
#include "platform/system/environment.h"

int main(int argc, char** argv) {
  platform::name_local_time_zone();
  platform::ignore_file_size_signal();
  app::install_crash_hook();
  auto start_up_file = app::start_up_file_from_arguments(argc, argv);
  const int status = ui::run_application(argc, argv, std::move(start_up_file));
  // A restore worker or a connection attempt still running is not waited for: it ends with
  // the process, and static objects are not torn down under its feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
