// The application's one message handler: the only code that changes AppState after the boot.
#pragma once

#include "app/core/app_state.h"
#include "app/core/message.h"
#include "app/core/task.h"

namespace app {

// Handles one message on the main thread and returns the work to start next (NoTask when none).
// A failed restore returns ErrorBeep: the sound is the runtime's business, not the core's.
// An accepted RestorePressed starts the restore on its own thread before returning its stream.
Task update(AppState& state, Message message);

}  // namespace app
