// The boot: the first AppState, and the message that starts a restore by itself at start-up.
#pragma once

#include <optional>
#include <string>

#include "app/core/app_state.h"
#include "app/core/message.h"

namespace app {

inline constexpr const char* AUTO_RESTORE_LOG_TEXT = "File opened from Explorer: starting restore automatically.";

struct BootResult {
  AppState state;
  // RestorePressed when the automatic-restore conditions hold; deliver it once the window is open.
  std::optional<Message> start_up_message;
};

// Builds the initial state with the two start-up lines, applies settings.ini and the start-up
// file, and decides on the automatic restore. Runs on the main thread before the window exists.
BootResult boot(std::optional<std::string> start_up_file);

// The start-up file of the command line: the first argument after the program name, kept
// unchanged when that path exists (a file or a folder); further arguments are ignored.
std::optional<std::string> start_up_file_from_arguments(int argc, const char* const* argv);

}  // namespace app
