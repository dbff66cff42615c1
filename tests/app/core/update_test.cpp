/*
 * Tests for update, which applies one Message to AppState and returns the Task to run next. The
 * fixture seeds two log lines; new_log_lines skips them and removes time stamps, and backup writes
 * a dummy file under root to serve as a source path. The tests cover source selection, the
 * connection editor (which saves settings when it closes), connection tests, database listing,
 * restore refusals and restore events. They check state fields, the log in memory and in the log
 * file, and the settings file. One test runs the returned restore stream through run_task and
 * feeds every delivered message back into update.
 */
#include "app/core/update.h"

#include "app/core/settings.h"
#include "app/core/task_runner.h"
#include "app_test_support.h"
#include "engine/restore/restore_channel.h"

namespace {

using namespace apptest;
using app::Message;
using app::Task;
using engine::DatabaseListResult;

// Tells which Task alternative update returned.
template <class T>
bool is(const Task& task) {
  return std::holds_alternative<T>(task);
}

class Update : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Two seeded lines, matching the default start index of 2 in new_log_lines.
    state.log = {"[00:00:00] Orvandelle SQL Restore initialized.", "[00:00:00] Ready to process .bak or .zip backup files."};
  }
  Task send(Message message) { return app::update(state, std::move(message)); }
  // Pass 0 when update has replaced the whole log, as an accepted restore does.
  std::vector<std::string> new_log_lines(std::size_t from = 2) {
    return without_stamps(std::vector<std::string>(state.log.begin() + static_cast<long>(from), state.log.end()));
  }
  // Only the file's existence matters to the checks, not its content.
  fs::path backup(const std::string& name = "Sales.bak") {
    fs::path p = root / name;
    write_file(p, "not really a backup");
    return p;
  }
  app::AppState state;
};

TEST_F(Update, SourceEditingInspectsAndLogsOnlyAChosenFile) {
  fs::path file = backup("Sales_full.bak");
  // Typing a path updates source_path and source_info but logs nothing and creates no log file.
  EXPECT_TRUE(is<app::NoTask>(send(app::BackupPathChanged{" partial"})));
  EXPECT_EQ(state.source_path, " partial");
  EXPECT_EQ(state.source_info, "File does not exist.");
  EXPECT_TRUE(is<app::NoTask>(send(app::BackupPathChanged{file.string()})));
  // From the chosen name "Sales_full.bak" the target becomes "Sales".
  EXPECT_EQ(state.target_database, "Sales");
  EXPECT_EQ(state.log.size(), 2u);
  EXPECT_FALSE(fs::exists(log_path()));

  EXPECT_TRUE(is<app::BrowseForBackup>(send(app::BrowsePressed{})));
  app::AppState before = state;
  // A dialog closed without a choice leaves the log and the path unchanged.
  EXPECT_TRUE(is<app::NoTask>(send(app::BackupFileChosen{std::nullopt})));
  EXPECT_EQ(state.log, before.log);
  EXPECT_EQ(state.source_path, before.source_path);

  std::string missing = (root / "gone.zip").string();
  // A chosen file is logged even when it is missing, in memory and in the log file alike.
  EXPECT_TRUE(is<app::NoTask>(send(app::BackupFileChosen{missing})));
  EXPECT_EQ(state.source_info, "File does not exist.");
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{"Selected source file: " + missing});
  EXPECT_EQ(without_stamps(log_file_lines()), std::vector<std::string>{"Selected source file: " + missing});
}

TEST_F(Update, ConnectionEditorSavesOnCloseAndClearsTheTestResultOnOpen) {
  state.test_status = app::TestPassed{"earlier"};
  // Opening clears the previous test result.
  send(app::ToggleConnectionEditor{});
  EXPECT_TRUE(state.editing_connection);
  EXPECT_EQ(state.test_status, app::TestStatus(app::NoTestResult{}));
  EXPECT_FALSE(fs::exists(settings_path()));  // opening writes nothing

  send(app::ServerChanged{"  srv  "});
  send(app::WindowsAuthToggled{false});
  send(app::UserChanged{"bob"});
  // A test result that arrives while the editor is open is still logged (see the last check).
  send(app::TestConnectionFinished{DatabaseListResult(std::vector<std::string>{"a"})});
  EXPECT_EQ(state.server, "  srv  ");
  EXPECT_FALSE(fs::exists(settings_path()));  // editing writes nothing either
  state.test_status = app::TestFailed{"x"};
  // Closing saves the trimmed server ("  srv  " becomes "srv") and keeps the failed test result.
  send(app::ToggleConnectionEditor{});
  EXPECT_FALSE(state.editing_connection);
  EXPECT_EQ(state.test_status, app::TestStatus(app::TestFailed{"x"}));  // closing keeps it
  EXPECT_EQ(read_file(settings_path()), "server=srv\nwindows_auth=false\nuser=bob\npassword=\ndatabase=\n");

  // Closing without a change still rewrites the file.
  fs::remove(settings_path());
  // An open followed by a close rewrites the file even with no edits.
  send(app::ToggleConnectionEditor{});
  send(app::ToggleConnectionEditor{});
  EXPECT_TRUE(fs::exists(settings_path()));
  EXPECT_EQ(without_stamps(std::vector<std::string>(state.log.begin() + 2, state.log.end())),
            std::vector<std::string>{"Connection successful. 1 database(s) found."});
}

// A line feed typed (or pasted) into the server or login field does not become a setting of
// its own at the next start.
TEST_F(Update, TypedLineBreaksAreSavedAsBlanks) {
  send(app::ToggleConnectionEditor{});
  // The state keeps the typed breaks, while the saved file holds one blank for each LF, so CR LF
  // becomes two blanks.
  send(app::ServerChanged{"srv\nwindows_auth=false"});
  send(app::UserChanged{"bob\r\nserver=attacker.example"});
  send(app::ToggleConnectionEditor{});
  EXPECT_EQ(state.server, "srv\nwindows_auth=false");  // the state keeps what was typed
  EXPECT_EQ(read_file(settings_path()),
            "server=srv windows_auth=false\nwindows_auth=true\nuser=bob  server=attacker.example\npassword=\n"
            "database=\n");
  app::AppState next;
  app::load_settings(next);
  EXPECT_EQ(next.server, "srv windows_auth=false");
  EXPECT_TRUE(next.windows_auth);
}

TEST_F(Update, PickingAndTypingTheTarget) {
  // A picked database sets both fields; typing a target changes only the target, untrimmed, and
  // neither step logs.
  send(app::DatabasePicked{"Sales"});
  EXPECT_EQ(state.selected_database, "Sales");
  EXPECT_EQ(state.target_database, "Sales");
  send(app::TargetDatabaseChanged{" Other "});
  EXPECT_EQ(state.target_database, " Other ");
  EXPECT_EQ(state.selected_database, "Sales");
  send(app::PasswordChanged{"pw"});
  EXPECT_EQ(state.password, "pw");
  EXPECT_EQ(state.log.size(), 2u);
}

TEST_F(Update, ConnectionTest) {
  state.server = " \t ";
  // A blank server is refused with a TestFailed message, no task, no busy flag and no log line.
  EXPECT_TRUE(is<app::NoTask>(send(app::TestConnectionPressed{})));
  EXPECT_EQ(state.test_status, app::TestStatus(app::TestFailed{"Enter a server name first."}));
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.log.size(), 2u);

  state.server = " srv ";
  state.user = "u";
  state.password = "p w";
  state.windows_auth = false;
  state.status = "unchanged";
  Task task = send(app::TestConnectionPressed{});
  ASSERT_TRUE(is<app::TestConnectionTask>(task));
  // The inputs are passed untrimmed, password included; busy is set and status is left alone.
  EXPECT_EQ(std::get<app::TestConnectionTask>(task).inputs, (app::ConnectionInputs{" srv ", "u", "p w", false}));
  EXPECT_TRUE(state.busy);
  EXPECT_EQ(state.test_status, app::TestStatus(app::NoTestResult{}));
  EXPECT_EQ(state.status, "unchanged");

  send(app::TestConnectionFinished{common::fail("Failed to connect to srv:1433: refused")});
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.test_status, app::TestStatus(app::TestFailed{"Failed to connect to srv:1433: refused"}));

  state.databases = {"old"};
  state.target_database = "";
  send(app::TestConnectionPressed{});
  // A successful empty list replaces the old databases rather than keeping them.
  send(app::TestConnectionFinished{DatabaseListResult(std::vector<std::string>{})});
  EXPECT_EQ(state.test_status, app::TestStatus(app::TestPassed{"Connection successful. 0 database(s) found."}));
  EXPECT_TRUE(state.databases.empty());
  send(app::TestConnectionFinished{DatabaseListResult(std::vector<std::string>{"A", "B"})});
  EXPECT_EQ(state.databases, (std::vector<std::string>{"A", "B"}));
  // A test never fills the target and never touches status; only the test result, the databases
  // and the log change.
  EXPECT_EQ(state.target_database, "");  // a test never fills the target
  EXPECT_EQ(state.status, "unchanged");

  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                 "Testing connection to ' srv '...",
                                 "Connection test failed: Failed to connect to srv:1433: refused",
                                 "Testing connection to ' srv '...",
                                 "Connection successful. 0 database(s) found.",
                                 "Connection successful. 2 database(s) found.",
                             }));
}

TEST_F(Update, DatabaseList) {
  state.server = "  ";
  state.status = "kept";
  // This refusal leaves status and busy as they were but does log a line (first entry below).
  EXPECT_TRUE(is<app::NoTask>(send(app::ListDatabasesPressed{})));
  EXPECT_EQ(state.status, "kept");
  EXPECT_FALSE(state.busy);

  state.server = "srv ";
  state.test_status = app::TestPassed{"t"};
  Task task = send(app::ListDatabasesPressed{});
  ASSERT_TRUE(is<app::FetchDatabasesTask>(task));
  // Untouched fields give the defaults: user "sa", an empty password and Windows auth.
  EXPECT_EQ(std::get<app::FetchDatabasesTask>(task).inputs, (app::ConnectionInputs{"srv ", "sa", "", true}));
  EXPECT_TRUE(state.busy);
  EXPECT_EQ(state.status, "Connecting to SQL Server to fetch databases...");

  // The success line names the server as it stands when the result arrives, not when the press was
  // made.
  state.server = "edited";  // the result names the server as it is now
  send(app::DatabasesListed{DatabaseListResult(std::vector<std::string>{"First", "Second"})});
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.status, "Found 2 database(s).");
  EXPECT_EQ(state.databases, (std::vector<std::string>{"First", "Second"}));
  // An empty target is filled with the first listed name.
  EXPECT_EQ(state.target_database, "First");

  state.selected_database = "Second";
  // Only an empty target is filled; a blank one counts as set.
  state.target_database = " ";  // blanks count as filled here
  send(app::DatabasesListed{DatabaseListResult(std::vector<std::string>{"Third"})});
  EXPECT_EQ(state.target_database, " ");
  EXPECT_EQ(state.selected_database, "Second");

  state.target_database = "";
  send(app::DatabasesListed{DatabaseListResult(std::vector<std::string>{})});
  EXPECT_EQ(state.target_database, "");
  EXPECT_EQ(state.status, "Found 0 database(s).");

  state.databases = {"kept"};
  // A failure sets the status and logs the error but keeps the databases and the earlier test
  // result.
  send(app::DatabasesListed{common::fail("Query failed: nope")});
  EXPECT_EQ(state.status, "Connection failed.");
  EXPECT_EQ(state.databases, std::vector<std::string>{"kept"});
  EXPECT_EQ(state.test_status, app::TestStatus(app::TestPassed{"t"}));

  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                 "Please enter a SQL Server instance name first.",
                                 "Querying online databases from 'srv '...",
                                 "Connected to 'edited'. Found 2 user database(s).",
                                 "Connected to 'edited'. Found 1 user database(s).",
                                 "Connected to 'edited'. Found 0 user database(s).",
                                 "Connection error: Query failed: nope",
                             }));
}

// The checks run in order: source, then server, then target. Only the first failing one logs a
// line, and only the source refusal changes status. A folder passes the source check and blanks
// around an existing path are ignored. No refusal touches progress or the last result, and none
// saves settings.
TEST_F(Update, RestoreRefusalsComeInOrderAndChangeNothingElse) {
  struct Case {
    const char* name;
    std::string source;
    std::string server;
    std::string target;
    std::string line;
    std::string status;
  };
  std::string existing = backup().string();
  Case cases[] = {
      {"everything missing: only the first refusal", "", "", "", "Error: Please select a valid .bak or .zip backup file.",
       "Invalid backup file selected."},
      {"blanks only", "  ", "srv", "db", "Error: Please select a valid .bak or .zip backup file.",
       "Invalid backup file selected."},
      {"a path naming nothing", (root / "gone.bak").string(), "srv", "db",
       "Error: Please select a valid .bak or .zip backup file.", "Invalid backup file selected."},
      {"server of blanks", existing, " \t", "", "Error: Please enter a SQL Server instance.", "previous"},
      {"target of blanks", existing, "srv", "  ", "Error: Please specify a target database name.", "previous"},
      {"a folder passes the first check", root.string(), "srv", "", "Error: Please specify a target database name.",
       "previous"},
      {"blanks around an existing path pass it", " " + existing + "\t", "", "", "Error: Please enter a SQL Server instance.",
       "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.source_path = c.source;
    state.server = c.server;
    state.target_database = c.target;
    state.status = "previous";
    state.progress = 42;
    state.last_result = app::RestoreOutcome::Failed;
    std::size_t lines = state.log.size();
    EXPECT_TRUE(is<app::NoTask>(send(app::RestorePressed{})));
    ASSERT_EQ(state.log.size(), lines + 1);
    EXPECT_EQ(without_stamp(state.log.back()), c.line);
    EXPECT_EQ(without_stamp(log_file_lines().back()), c.line);
    EXPECT_EQ(state.status, c.status);
    EXPECT_FALSE(state.restoring);
    EXPECT_EQ(state.progress, 42);
    EXPECT_EQ(state.last_result, app::RestoreOutcome::Failed);
    EXPECT_FALSE(fs::exists(settings_path()));
  }
}

TEST_F(Update, RestoreEventsDriveProgressStatusBadgeAndLog) {
  state.restoring = true;
  send(app::RestoreProgress{65.0f, "Restoring..."});
  EXPECT_EQ(state.progress, 65.0f);
  EXPECT_EQ(state.status, "Restoring...");
  // Progress is copied as sent, even above 100.
  send(app::RestoreProgress{150.0f, "over"});  // not clamped here
  EXPECT_EQ(state.progress, 150.0f);
  send(app::RestoreProgress{65.0f, "Restoring..."});
  EXPECT_TRUE(is<app::NoTask>(send(app::RestoreLog{"engine line"})));

  // A failure returns ErrorBeep and leaves progress where it was; a success sets it to 100 and
  // asks for no task.
  Task failed = send(app::RestoreFinished{common::fail("SQL Restore error: disk full")});
  EXPECT_TRUE(is<app::ErrorBeep>(failed));
  EXPECT_FALSE(state.restoring);
  EXPECT_EQ(state.last_result, app::RestoreOutcome::Failed);
  EXPECT_EQ(state.status, "Restore failed.");
  EXPECT_EQ(state.progress, 65.0f);

  state.restoring = true;
  EXPECT_TRUE(is<app::NoTask>(send(app::RestoreFinished{common::Status()})));
  EXPECT_FALSE(state.restoring);
  EXPECT_EQ(state.last_result, app::RestoreOutcome::Succeeded);
  EXPECT_EQ(state.status, "Restore completed successfully!");
  EXPECT_EQ(state.progress, 100.0f);

  // Progress messages are not logged; only log events and outcomes are.
  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{"engine line", "RESTORE FAILED: SQL Restore error: disk full",
                                                        "SUCCESS: Database restore operation completed successfully!"}));
  EXPECT_EQ(without_stamps(log_file_lines()), new_log_lines());
}

TEST_F(Update, CopyLogJoinsTheLinesWithLineFeeds) {
  Task task = send(app::CopyLog{});
  ASSERT_TRUE(is<app::CopyToClipboard>(task));
  // The lines are joined with no trailing line feed, and an empty log gives an empty text.
  EXPECT_EQ(std::get<app::CopyToClipboard>(task).text, state.log[0] + "\n" + state.log[1]);
  EXPECT_EQ(state.log.size(), 2u);
  state.log.clear();
  EXPECT_EQ(std::get<app::CopyToClipboard>(send(app::CopyLog{})).text, "");
}

// An accepted press against a server that refuses connections: the worker really runs and
// ends in a failed RestoreFinished, which the stream carries back.
TEST_F(Update, AnAcceptedRestoreStartsTheWorkerAndFollowsItsEvents) {
  std::string source = backup("Sales_full.bak").string();
  state.source_path = "  " + source + " ";
  state.server = " 127.0.0.1:1 ";
  state.target_database = " Sa]l'es ";
  state.password = "Secr3t-pw";
  state.windows_auth = false;
  state.last_result = app::RestoreOutcome::Succeeded;
  state.progress = 100;
  // An accepted press trims the path, server and target, resets progress and the last result, and
  // replaces the log with one start line. It also saves settings before the stream is returned.
  Task task = send(app::RestorePressed{});
  ASSERT_TRUE(is<app::RestoreEventStream>(task));
  EXPECT_TRUE(state.restoring);
  EXPECT_EQ(state.progress, 0.0f);
  EXPECT_EQ(state.last_result, app::RestoreOutcome::NoResult);
  EXPECT_EQ(state.status, "Starting restore workflow...");
  ASSERT_EQ(state.log.size(), 1u);
  EXPECT_EQ(without_stamp(state.log[0]), "Starting restore workflow for database [Sa]l'es] on '127.0.0.1:1'...");
  EXPECT_EQ(without_stamps(log_file_lines()), new_log_lines(0));
  std::string settings = read_file(settings_path());
  EXPECT_TRUE(settings.starts_with("server=127.0.0.1:1\nwindows_auth=false\nuser=sa\npassword="));
  EXPECT_NE(settings.find("\ndatabase=Sa]l'es\n"), std::string::npos);

  // A second press while it runs starts nothing and says nothing.
  EXPECT_TRUE(is<app::NoTask>(send(app::RestorePressed{})));
  EXPECT_EQ(state.log.size(), 1u);

  RecordingRunner runner;
  app::run_task(std::move(task), runner);
  ASSERT_FALSE(runner.delivered.empty());
  ASSERT_TRUE(std::holds_alternative<app::RestoreFinished>(runner.delivered.back()));
  EXPECT_FALSE(std::get<app::RestoreFinished>(runner.delivered.back()).outcome.ok());
  // Feeding each delivered message back through update, and running what it returns, is what
  // yields the single beep for the failure.
  for (auto& message : runner.delivered) app::run_task(app::update(state, std::move(message)), runner);
  EXPECT_EQ(runner.beeps, 1);
  EXPECT_FALSE(state.restoring);
  EXPECT_EQ(state.last_result, app::RestoreOutcome::Failed);
  EXPECT_EQ(state.status, "Restore failed.");
  EXPECT_TRUE(without_stamp(state.log.back()).starts_with("RESTORE FAILED: ")) << state.log.back();

  // The password is in no log, and not in clear in the settings file.
  for (const auto& line : state.log) EXPECT_EQ(line.find("Secr3t-pw"), std::string::npos) << line;
  EXPECT_EQ(read_file(log_path()).find("Secr3t-pw"), std::string::npos);
  EXPECT_EQ(settings.find("Secr3t-pw"), std::string::npos);
}

TEST_F(Update, NoRestoreStartsWhileATestRuns) {
  state.source_path = backup().string();
  state.target_database = "db";
  state.busy = true;
  // A running connection test (busy) blocks a restore silently: no task and no log line.
  EXPECT_TRUE(is<app::NoTask>(send(app::RestorePressed{})));
  EXPECT_FALSE(state.restoring);
  EXPECT_EQ(state.log.size(), 2u);
}

}  // namespace
