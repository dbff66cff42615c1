// engine-probe: a small command-line driver of the restore engine, for the project's own
// integration tests and for trying the engine by hand. Not installed with the program.
#include <cstdio>
#include <cstring>

#include "platform/system/environment.h"
#include "platform/system/run_files.h"

int probe_list(int argc, char** argv);     // engine-probe list SERVER USER PASSWORD WINDOWS_AUTH
int probe_restore(int argc, char** argv);  // engine-probe restore SOURCE SERVER USER PASSWORD DATABASE WINDOWS_AUTH

int main(int argc, char** argv) {
  platform::ignore_file_size_signal();  // as the program does
  platform::remove_run_files_when_the_process_ends();
  if (argc >= 2 && std::strcmp(argv[1], "list") == 0) return probe_list(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "restore") == 0) return probe_restore(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: engine-probe list SERVER USER PASSWORD WINDOWS_AUTH\n"
               "       engine-probe restore SOURCE SERVER USER PASSWORD DATABASE WINDOWS_AUTH\n");
  return 2;
}
