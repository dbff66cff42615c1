// The Qt side of the program: one queue of messages, handled in batches by `update` on the main
// thread, the tasks it returns carried out (dialog, clipboard, beep here; the rest on a thread
// pool), and the view brought in line with the state once after each batch.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <memory>

#include "app/core/app_state.h"
#include "app/core/message.h"
#include "app/core/task.h"
#include "app/core/task_runner.h"
#include "app/ui/view.h"

class QThreadPool;

namespace ui {

inline constexpr const char* BROWSE_DIALOG_TITLE = "Select SQL Server Backup or ZIP Archive";

// The dialog's filters: the display names, and the patterns each one matches.
struct FileFilter {
  const char* name;
  const char* patterns;
};
inline constexpr FileFilter BACKUP_FILE_FILTERS[] = {
    {"SQL Backup & Archives (*.bak, *.zip)", "*.bak *.zip"},
    {"SQL Server Backup (*.bak)", "*.bak"},
    {"ZIP Compressed Archives (*.zip)", "*.zip"},
    {"All Files (*.*)", "*"},
};

class Runtime : public QObject, public app::TaskRunner {
 public:
  using UpdateFunction = std::function<app::Task(app::AppState&, app::Message)>;
  using TaskFunction = std::function<void(app::Task, app::TaskRunner&)>;
  class Mailbox;

  // `update_function` and `task_function` are app::update and app::run_task in the program.
  explicit Runtime(app::AppState state, UpdateFunction update_function, TaskFunction task_function);
  ~Runtime() override;

  // The window; shows the state as it is now.
  MainView& view() { return *view_; }
  const app::AppState& state() const { return state_; }
  // How many times the view has been brought in line with the state.
  int refresh_count() const { return refreshes_; }
  // Waits for the background work started so far (tests only; the program never waits).
  bool wait_for_background(int milliseconds);

  // app::TaskRunner
  void deliver(app::Message message) override;
  void browse_for_backup() override;
  void copy_to_clipboard(std::string text) override;
  void beep() override;
  void start_in_background(std::function<void()> work) override;

 private:
  void enqueue(app::Message message);
  void run_batch();
  void refresh();

  app::AppState state_;
  UpdateFunction update_;
  TaskFunction run_task_;
  std::unique_ptr<MainView> view_;
  std::deque<app::Message> queue_;
  bool batch_scheduled_ = false;
  int refreshes_ = 0;
  QThreadPool* pool_;
  // What the tasks hold on to instead of the runtime itself; it outlives the runtime, so that
  // work still running when the window closes finds it and its messages are dropped.
  Mailbox* mailbox_;
};

}  // namespace ui
