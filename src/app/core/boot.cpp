/*
 * Builds the first application state before the window exists. boot puts two stamped start-up
 * lines in memory, applies settings.ini, then describes any start-up file and decides whether to
 * queue a restore. start_up_file_from_arguments supplies that file, keeping the first argument
 * only when stat succeeds on it.
 */
#include "app/core/boot.h"

#include <sys/stat.h>

#include "app/core/activity_log.h"
#include "app/core/backup_inspection.h"
#include "app/core/settings.h"
#include "common/text.h"

namespace app {

BootResult boot(std::optional<std::string> start_up_file) {
  BootResult result;
  AppState& state = result.state;
  // The two start-up lines live in memory only.
  state.log.push_back(log_stamp() + "Orvandelle SQL Restore initialized.");
  state.log.push_back(log_stamp() + "Ready to process .bak or .zip backup files.");
  load_settings(state);
  if (!start_up_file) return result;

  // Runs after load_settings, so a target name saved in settings.ini wins: derive_database_name
  // fills target_database only while it is blank.
  select_backup_file(state, *start_up_file);
  std::string extension = lower_case_extension(*start_up_file);
  if ((extension == "bak" || extension == "zip") && state.windows_auth && !common::is_blank(state.target_database)) {
    // Unlike the two start-up lines, append_log also writes this line to app.log.
    append_log(state, AUTO_RESTORE_LOG_TEXT);
    result.start_up_message = RestorePressed{};
  }
  return result;
}

std::optional<std::string> start_up_file_from_arguments(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  struct stat info {};
  if (::stat(argv[1], &info) != 0) return std::nullopt;
  return std::string(argv[1]);
}

}  // namespace app
