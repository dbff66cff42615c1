// The runtime: batches, tasks, messages from other threads, the file dialog, the clipboard,
// and a crash on the main thread.
#include "app/ui/runtime.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/ui/wrapped_text.h"
#include "common/crash.h"

namespace {

using ui::Runtime;

// Records the order of update calls and task starts; update's answers come from a script.
struct Script {
  // Holds updates as "update <variant index>" and non-empty tasks as "task <variant index>", so a
  // test can check how updates and task starts interleave.
  std::vector<std::string> trace;
  std::vector<app::Message> handled;
  // Returns NoTask for every message unless a test replaces it to answer chosen messages with a
  // task.
  std::function<app::Task(const app::Message&)> answer = [](const app::Message&) { return app::NoTask{}; };

  // Besides recording, it applies ServerChanged to the state, so tests can see that update's
  // changes reach runtime.state().
  Runtime::UpdateFunction update() {
    return [this](app::AppState& state, app::Message message) {
      trace.push_back("update " + std::to_string(message.index()));
      if (auto* changed = std::get_if<app::ServerChanged>(&message)) state.server = changed->text;
      handled.push_back(message);
      return answer(message);
    };
  }
  // Only DeliverMessage and BrowseForBackup act here; any other task is traced and otherwise
  // ignored.
  Runtime::TaskFunction run() {
    return [this](app::Task task, app::TaskRunner& runner) {
      if (!std::holds_alternative<app::NoTask>(task)) trace.push_back("task " + std::to_string(task.index()));
      if (auto* deliver = std::get_if<app::DeliverMessage>(&task)) runner.deliver(deliver->message);
      if (std::holds_alternative<app::BrowseForBackup>(task)) runner.browse_for_backup();
    };
  }
};

// Runs the event loop in 10 ms waits for at most 500 rounds, about five seconds, and returns
// whether or not done became true, so callers assert afterwards.
void process_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) QTest::qWait(10);
}

// Three deliveries made before the loop runs form one batch: update sees them in delivery order,
// nothing is handled inside deliver, and the view refreshes once for the whole batch.
TEST(Runtime, OneBatchIsHandledInOrderAndRefreshesTheViewOnce) {
  Script script;
  Runtime runtime(app::AppState{}, script.update(), script.run());
  const int refreshes = runtime.refresh_count();
  runtime.deliver(app::ServerChanged{"a"});
  runtime.deliver(app::ServerChanged{"ab"});
  runtime.deliver(app::ToggleConnectionEditor{});
  EXPECT_TRUE(script.handled.empty()) << "nothing is handled inside deliver";
  QApplication::processEvents();
  const std::vector<app::Message> expected = {app::ServerChanged{"a"}, app::ServerChanged{"ab"},
                                              app::ToggleConnectionEditor{}};
  EXPECT_EQ(script.handled, expected);
  EXPECT_EQ(runtime.refresh_count(), refreshes + 1);
  EXPECT_EQ(runtime.state().server, "ab");
}

TEST(Runtime, TaskStartsRightAfterItsUpdateAndItsMessageWaitsForTheNextBatch) {
  Script script;
  script.answer = [](const app::Message& m) -> app::Task {
    if (std::holds_alternative<app::RestorePressed>(m)) return app::DeliverMessage{app::CopyLog{}};
    return app::NoTask{};
  };
  Runtime runtime(app::AppState{}, script.update(), script.run());
  const int refreshes = runtime.refresh_count();
  runtime.deliver(app::RestorePressed{});
  runtime.deliver(app::BrowsePressed{});
  QApplication::processEvents();
  process_until([&] { return script.handled.size() == 3; });
  // From the expected trace, RestorePressed is index 14, DeliverMessage 6, BrowsePressed 1 and
  // CopyLog 18. The task starts right after its own update, before BrowsePressed, and the CopyLog
  // it delivers is handled in a second batch, hence two refreshes.
  const std::vector<std::string> expected_trace = {"update 14", "task 6", "update 1", "update 18"};
  EXPECT_EQ(script.trace, expected_trace);
  EXPECT_EQ(runtime.refresh_count(), refreshes + 2);
}

TEST(Runtime, MessagesFromAnotherThreadArriveInTheirOrder) {
  Script script;
  Runtime runtime(app::AppState{}, script.update(), script.run());
  // Two hundred deliveries from a background thread must arrive in their sending order.
  runtime.start_in_background([&runtime] {
    for (int i = 0; i < 200; ++i) runtime.deliver(app::RestoreLog{std::to_string(i)});
  });
  // The thread is awaited first; only then is the loop drained until all 200 messages are handled.
  ASSERT_TRUE(runtime.wait_for_background(5000));
  process_until([&] { return script.handled.size() == 200; });
  ASSERT_EQ(script.handled.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(script.handled[i], app::Message{app::RestoreLog{std::to_string(i)}});
}

TEST(Runtime, WidgetActionsReachUpdateAndTheViewFollows) {
  Script script;
  Runtime runtime(app::AppState{}, script.update(), script.run());
  auto* server = runtime.view().findChild<QLineEdit*>(ui::names::SERVER_INPUT);
  // The program sets "." with the cursor at its start, so End is needed for the typed "xy" to
  // append and give ".xy".
  QTest::keyClick(server, Qt::Key_End);  // the text set by the program shows its beginning
  QTest::keyClicks(server, "xy");
  QApplication::processEvents();
  EXPECT_EQ(runtime.state().server, ".xy");
  EXPECT_EQ(runtime.view().findChild<ui::WrappedText*>(ui::names::SERVER_SUMMARY)->text(), ".xy");
}

// Returns the first visible QFileDialog among the top-level widgets, or nullptr. The runtime's
// dialog has no parent, so it appears among them.
QFileDialog* open_dialog() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

// The same dialog is opened twice: once cancelled, which must send BackupFileChosen without a
// path, and once with a file typed in, which must send that path.
TEST(Runtime, BrowseShowsTheDialogAndEndsInOneBackupFileChosen) {
  QTemporaryDir folder;
  const QString file = folder.filePath("Sales.bak");
  std::ofstream(file.toStdString()) << "backup";

  Script script;
  script.answer = [](const app::Message& m) -> app::Task {
    if (std::holds_alternative<app::BrowsePressed>(m)) return app::BrowseForBackup{};
    return app::NoTask{};
  };
  Runtime runtime(app::AppState{}, script.update(), script.run());
  runtime.view().show();

  // Cancelled.
  runtime.deliver(app::BrowsePressed{});
  // The dialog appears only after the loop has run the task, so the test waits for it.
  process_until([] { return open_dialog() != nullptr; });
  QFileDialog* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Select SQL Server Backup or ZIP Archive");
  EXPECT_EQ(dialog->parentWidget(), nullptr);
  EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(dialog->defaultSuffix(), "bak");
  auto* filter_box = dialog->findChild<QComboBox*>("fileTypeCombo");
  ASSERT_NE(filter_box, nullptr);
  QStringList shown_filters;
  for (int i = 0; i < filter_box->count(); ++i) shown_filters << filter_box->itemText(i);
  EXPECT_EQ(shown_filters, (QStringList{"SQL Backup & Archives (*.bak, *.zip)", "SQL Server Backup (*.bak)",
                                        "ZIP Compressed Archives (*.zip)", "All Files (*.*)"}));
  dialog->reject();
  // Index 2 is the alternative asserted next, BackupFileChosen; a cancel delivers it with
  // std::nullopt.
  process_until([&] { return !script.handled.empty() && script.handled.back().index() == 2; });
  ASSERT_FALSE(script.handled.empty());
  EXPECT_EQ(script.handled.back(), app::Message{app::BackupFileChosen{std::nullopt}});

  // Chosen.
  script.handled.clear();
  runtime.deliver(app::BrowsePressed{});
  process_until([] { return open_dialog() != nullptr; });
  dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(folder.path());
  auto* name_field = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name_field, nullptr);
  // The full path is typed into the name field and confirmed with Return. The message then carries
  // that path, and the dialog is closed afterwards.
  QTest::keyClicks(name_field, file);  // as a user types the path
  QTest::keyClick(name_field, Qt::Key_Return);
  process_until([&] { return script.handled.size() == 2; });
  ASSERT_EQ(script.handled.size(), 2u);
  EXPECT_EQ(script.handled[1], app::Message{app::BackupFileChosen{file.toStdString()}});
  QApplication::processEvents();
  EXPECT_EQ(open_dialog(), nullptr);
}

// Each BrowsePressed opens its own non-modal dialog. Rejecting both adds two messages to the two
// presses, four in all.
TEST(Runtime, TwoBrowsesOpenTwoDialogsAndYieldTwoMessages) {
  Script script;
  script.answer = [](const app::Message& m) -> app::Task {
    if (std::holds_alternative<app::BrowsePressed>(m)) return app::BrowseForBackup{};
    return app::NoTask{};
  };
  Runtime runtime(app::AppState{}, script.update(), script.run());
  runtime.deliver(app::BrowsePressed{});
  runtime.deliver(app::BrowsePressed{});
  QApplication::processEvents();
  std::vector<QFileDialog*> dialogs;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(widget); d && d->isVisible()) dialogs.push_back(d);
  ASSERT_EQ(dialogs.size(), 2u);
  for (QFileDialog* d : dialogs) d->reject();
  process_until([&] { return script.handled.size() == 4; });
  EXPECT_EQ(script.handled.size(), 4u);
}

TEST(Runtime, CopiesTextToTheClipboard) {
  Script script;
  Runtime runtime(app::AppState{}, script.update(), script.run());
  runtime.copy_to_clipboard("[10:00:00] one\n[10:00:01] two");
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "[10:00:00] one\n[10:00:01] two");
}

// The task starts background work that outlives the runtime, and that work delivers through its
// runner after the runtime is gone.
TEST(Runtime, WorkStillRunningWhenTheWindowGoesAwayDeliversIntoNothing) {
  std::atomic<bool> delivered{false};
  auto runtime = std::make_unique<Runtime>(
      app::AppState{}, [](app::AppState&, app::Message) -> app::Task { return app::NoTask{}; },
      [&delivered](app::Task, app::TaskRunner& runner) {
        runner.start_in_background([&runner, &delivered] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          runner.deliver(app::CopyLog{});  // the runtime is gone by now
          delivered = true;
        });
      });
  runtime->deliver(app::CopyLog{});
  QApplication::processEvents();
  // The runtime is destroyed while the background work still sleeps its 200 ms.
  runtime.reset();
  process_until([&] { return delivered.load(); });
  EXPECT_TRUE(delivered.load());
  QApplication::processEvents();  // nothing was posted to the destroyed runtime
}

// The hook lambda captures nothing, so it records into these globals.
std::atomic<int> crash_reports{0};
std::string last_crash_message;

TEST(Runtime, AFailureInsideABatchRunsTheCrashHookAndEndsTheLoopWith101) {
  // The hook keeps the report's message and counts calls, so the test can require exactly one
  // report with the panic text.
  common::set_crash_hook([](const common::CrashReport& report) {
    last_crash_message = report.message.value_or("");
    ++crash_reports;
  });
  Script script;
  // Every update panics, so the first batch fails on the main thread.
  script.answer = [](const app::Message&) -> app::Task { common::panic("broken invariant"); };
  Runtime runtime(app::AppState{}, script.update(), script.run());
  runtime.deliver(app::CopyLog{});
  // The timer ends the loop with 0 after five seconds if the failure does not end it first; the
  // expected status 101 tells the two apart.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(0); });
  const int status = QCoreApplication::exec();
  // Cleared so the hook does not reach later tests.
  common::set_crash_hook(nullptr);
  EXPECT_EQ(status, 101);
  EXPECT_EQ(crash_reports.load(), 1);
  EXPECT_EQ(last_crash_message, "broken invariant");
}

}  // namespace
