// Carrying out a Task. The runtime (Qt: a message queue on the main thread and a thread pool)
// implements TaskRunner; tests implement it with a recording, synchronous runner.
#pragma once

#include <functional>
#include <string>

#include "app/core/message.h"
#include "app/core/task.h"

namespace app {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // Queues a message for `update` on the main thread. Called from any thread; the messages of
  // one calling thread must reach `update` in the order of the calls.
  virtual void deliver(Message message) = 0;
  // Shows the open-file dialog (non-modal, no owner) and delivers one BackupFileChosen.
  virtual void browse_for_backup() = 0;
  // Writes the text to the system clipboard, replacing its contents.
  virtual void copy_to_clipboard(std::string text) = 0;
  // Sounds the system's error beep.
  virtual void beep() = 0;
  // Runs work off the main thread. The work may block for a long time (a restore's event stream
  // waits for the whole restore), so a pool must not let it starve other work, and the program
  // must not wait for it at exit. The work calls deliver on this runner, which must therefore
  // live until the process ends.
  virtual void start_in_background(std::function<void()> work) = 0;
};

// Carries out one task: the window-side ones (dialog, clipboard, beep, a ready message) through
// the runner's own operations, the rest (connection test, database list, restore event stream)
// as background work given to start_in_background. A background task that fails unexpectedly
// runs the crash hook and ends without its message.
void run_task(Task task, TaskRunner& runner);

// The text of the RestoreFinished that the stream delivers when a restore's channel closes
// without one (the worker ended unexpectedly), so that the program never stays "restoring".
inline constexpr const char* RESTORE_STOPPED_UNEXPECTEDLY_TEXT = "The restore stopped unexpectedly.";

}  // namespace app
