/*
 * Turns each message into a change of AppState and at most one Task for the runtime to carry out.
 * Field edits only change state, while the Test Connection, List Databases and Restore presses set
 * the busy or restoring flag and return background work. That work's result comes back later as a
 * message that clears the flag. An accepted restore is checked, its settings saved and its worker
 * started here on a channel. The receiving end of that channel is returned as a
 * RestoreEventStream, so the worker's log, progress and finished events arrive as messages in
 * turn.
 */
#include "app/core/update.h"

#include <sys/stat.h>

#include <type_traits>
#include <utility>

#include "app/core/activity_log.h"
#include "app/core/backup_inspection.h"
#include "app/core/settings.h"
#include "common/overloaded.h"
#include "common/text.h"
#include "engine/restore/restore_channel.h"
#include "engine/restore/restore_worker.h"

namespace app {
namespace {

// Copies the four connection fields as they stand, untrimmed, unlike restore_pressed, which trims
// the server before sending it.
ConnectionInputs connection_inputs(const AppState& state) {
  return {state.server, state.user, state.password, state.windows_auth};
}

// An embedded NUL is refused before stat, because c_str would cut the path short there and stat a
// different name; an empty path never reaches stat.
bool metadata_readable(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

Task restore_pressed(AppState& state) {
  // The view disables Restore while anything runs; two presses queued before it is redrawn must
  // still not start a second restore or cut into a running test.
  if (state.restoring || state.busy) return NoTask{};

  // The trimmed copies are the ones checked and sent to the worker, while state keeps the text as
  // typed: a target of " db " restores into "db".
  std::string source(common::trim_white_space(state.source_path));
  std::string server(common::trim_white_space(state.server));
  std::string database(common::trim_white_space(state.target_database));
  // Checks run in order and stop at the first failure, so only one error line is logged; only the
  // file check also changes the status line.
  if (source.empty() || !metadata_readable(source)) {
    append_log(state, "Error: Please select a valid .bak or .zip backup file.");
    state.status = "Invalid backup file selected.";
    return NoTask{};
  }
  if (server.empty()) {
    append_log(state, "Error: Please enter a SQL Server instance.");
    return NoTask{};
  }
  if (database.empty()) {
    append_log(state, "Error: Please specify a target database name.");
    return NoTask{};
  }

  // Settings are saved and the old log cleared only after every check passed; a refused press
  // keeps the previous log with its error line appended.
  save_settings(state);
  state.log.clear();
  state.restoring = true;
  state.progress = 0.0f;
  state.status = "Starting restore workflow...";
  state.last_result = RestoreOutcome::NoResult;
  append_log(state, "Starting restore workflow for database [" + database + "] on '" + server + "'...");

  // The sender travels with the request to the worker and the receiver goes back to run_task. user
  // and password are copied rather than moved, since state keeps showing them.
  auto [sender, receiver] = engine::create_restore_channel();
  engine::RestoreRequest request{std::move(source), std::move(server), state.user, state.password,
                                 std::move(database), std::move(sender), state.windows_auth};
  engine::start_restore_worker(std::move(request));
  return RestoreEventStream{std::make_shared<engine::RestoreEventReceiver>(std::move(receiver))};
}

}  // namespace

// Every alternative of Message needs a handler here: std::visit does not compile if the Overloaded
// set leaves one uncovered.
Task update(AppState& state, Message message) {
  return std::visit(
      common::Overloaded{
          [&](BackupPathChanged& m) -> Task {
            select_backup_file(state, std::move(m.text));
            return NoTask{};
          },
          [&](BrowsePressed&) -> Task { return BrowseForBackup{}; },
          [&](BackupFileChosen& m) -> Task {
            // A cancelled dialog delivers an empty path, which changes nothing and logs nothing.
            if (!m.path) return NoTask{};
            select_backup_file(state, *m.path);
            append_log(state, "Selected source file: " + *m.path);
            return NoTask{};
          },
          [&](ToggleConnectionEditor&) -> Task {
            // Closing the editor saves the connection settings; opening it clears the last test
            // result, so an earlier pass or fail is not shown against inputs about to change.
            bool was_open = state.editing_connection;
            state.editing_connection = !was_open;
            if (was_open) {
              save_settings(state);
            } else {
              state.test_status = NoTestResult{};
            }
            return NoTask{};
          },
          [&](ServerChanged& m) -> Task {
            state.server = std::move(m.text);
            return NoTask{};
          },
          [&](WindowsAuthToggled& m) -> Task {
            state.windows_auth = m.on;
            return NoTask{};
          },
          [&](UserChanged& m) -> Task {
            state.user = std::move(m.text);
            return NoTask{};
          },
          [&](PasswordChanged& m) -> Task {
            state.password = std::move(m.text);
            state.kept_password_value.reset();
            return NoTask{};
          },
          [&](TestConnectionPressed&) -> Task {
            // A blank server fails at once, without starting work or setting busy.
            if (common::is_blank(state.server)) {
              state.test_status = TestFailed{"Enter a server name first."};
              return NoTask{};
            }
            state.busy = true;
            state.test_status = NoTestResult{};
            append_log(state, "Testing connection to '" + state.server + "'...");
            return TestConnectionTask{connection_inputs(state)};
          },
          [&](TestConnectionFinished& m) -> Task {
            // busy is cleared before the result is looked at, so any result ends the busy state,
            // including the unexpected-stop text that list_databases sends.
            state.busy = false;
            if (!m.result.ok()) {
              append_log(state, "Connection test failed: " + m.result.error());
              state.test_status = TestFailed{std::move(m.result).error()};
              return NoTask{};
            }
            // The count is read before the list is moved out; with 3 databases the text is
            // "Connection successful. 3 database(s) found." and serves as both log line and pass
            // text.
            std::string text = "Connection successful. " + std::to_string(m.result.value().size()) + " database(s) found.";
            append_log(state, text);
            state.databases = std::move(m.result).value();
            state.test_status = TestPassed{std::move(text)};
            return NoTask{};
          },
          [&](ListDatabasesPressed&) -> Task {
            if (common::is_blank(state.server)) {
              append_log(state, "Please enter a SQL Server instance name first.");
              return NoTask{};
            }
            state.busy = true;
            state.status = "Connecting to SQL Server to fetch databases...";
            append_log(state, "Querying online databases from '" + state.server + "'...");
            return FetchDatabasesTask{connection_inputs(state)};
          },
          [&](DatabasesListed& m) -> Task {
            state.busy = false;
            if (!m.result.ok()) {
              state.status = "Connection failed.";
              append_log(state, "Connection error: " + m.result.error());
              return NoTask{};
            }
            std::string count = std::to_string(m.result.value().size());
            state.status = "Found " + count + " database(s).";
            append_log(state, "Connected to '" + state.server + "'. Found " + count + " user database(s).");
            state.databases = std::move(m.result).value();
            // The first listed name fills the target only when the field is empty, so a name
            // already typed is not replaced.
            if (!state.databases.empty() && state.target_database.empty()) state.target_database = state.databases.front();
            return NoTask{};
          },
          [&](DatabasePicked& m) -> Task {
            // A pick sets both fields; typing into the target afterwards leaves selected_database
            // as it was.
            state.selected_database = m.text;
            state.target_database = std::move(m.text);
            return NoTask{};
          },
          [&](TargetDatabaseChanged& m) -> Task {
            state.target_database = std::move(m.text);
            return NoTask{};
          },
          [&](RestorePressed&) -> Task { return restore_pressed(state); },
          [&](RestoreLog& m) -> Task {
            append_log(state, m.text);
            return NoTask{};
          },
          [&](RestoreProgress& m) -> Task {
            state.progress = m.percent;
            state.status = std::move(m.status);
            return NoTask{};
          },
          [&](RestoreFinished& m) -> Task {
            // restoring is cleared on either outcome. Success forces progress to 100 whatever the
            // last progress message said, while failure keeps the last progress and asks for the
            // error beep.
            state.restoring = false;
            if (m.outcome.ok()) {
              state.progress = 100.0f;
              state.last_result = RestoreOutcome::Succeeded;
              state.status = "Restore completed successfully!";
              append_log(state, "SUCCESS: Database restore operation completed successfully!");
              return NoTask{};
            }
            state.last_result = RestoreOutcome::Failed;
            state.status = "Restore failed.";
            append_log(state, "RESTORE FAILED: " + m.outcome.error());
            return ErrorBeep{};
          },
          [&](CopyLog&) -> Task {
            std::string text;
            // Lines are joined with a newline between them and none after the last; an empty log
            // still produces a copy of empty text.
            for (std::size_t i = 0; i < state.log.size(); ++i) {
              if (i > 0) text += '\n';
              text += state.log[i];
            }
            return CopyToClipboard{std::move(text)};
          },
      },
      message);
}

}  // namespace app
