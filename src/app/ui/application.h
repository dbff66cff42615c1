// Program start: the window, the event loop and the first state.
#pragma once

#include <optional>
#include <string>

namespace ui {

// Why no window can be opened here (no display to connect to), or nothing when one can be tried.
std::optional<std::string> missing_display(int argc, char** argv);

// Opens the window, boots the state, delivers the start-up message once the window is open and
// runs the event loop until the window is closed. Returns the process's exit status: 0 after a
// normal close, 1 when no window could be made ("Error: ..." on stderr), 101 after a crash on
// the main thread.
int run_application(int argc, char** argv, std::optional<std::string> start_up_file);

}  // namespace ui
