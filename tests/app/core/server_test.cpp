// The application core against the scripted SQL Server peer on loopback (real TDS over TLS):
// a connection test, a database list and a whole restore, driven through update and run_task.
#include <sys/stat.h>

#include "app/core/task_runner.h"
#include "app/core/update.h"
#include "app_test_support.h"
#include "test_peer.h"

namespace {

using namespace apptest;

// Keeps one state and one recording runner across dispatches; the two start-up lines are put in
// the log first so that log_since_start_up can drop them.
class AgainstPeer : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    state.log = {"[00:00:00] Orvandelle SQL Restore initialized.", "[00:00:00] Ready to process .bak or .zip backup files."};
  }
  // Handles the message and runs its task the way the runtime does; messages that tasks
  // deliver are handled afterwards, in order, until none is left.
  void dispatch(app::Message first) {
    // Walked by index because messages are appended while the loop runs; an iterator could be
    // invalidated by push_back.
    std::vector<app::Message> queue{std::move(first)};
    for (std::size_t i = 0; i < queue.size(); ++i) {
      app::Task task = app::update(state, std::move(queue[i]));
      app::run_task(std::move(task), runner);
      // Takes the lock that deliver takes, moves the delivered messages into the queue and clears
      // the list, so each message is handled once.
      std::lock_guard lock(runner.mutex);
      for (auto& m : runner.delivered) queue.push_back(std::move(m));
      runner.delivered.clear();
    }
  }
  // Skips the two lines set in SetUp.
  std::vector<std::string> log_since_start_up() {
    return without_stamps(std::vector<std::string>(state.log.begin() + 2, state.log.end()));
  }
  app::AppState state;
  RecordingRunner runner;
};

TEST_F(AgainstPeer, ConnectionTestAndDatabaseListSucceed) {
  // The peer accepts one SQL login and reports three databases.
  testpeer::Peer peer(R"({"logins": {"restorer": "pw 1"}, "databases": ["Alpha", "Beta", "Gamma"]})");
  state.server = peer.address();
  state.windows_auth = false;
  state.user = "restorer";
  state.password = "pw 1";
  dispatch(app::TestConnectionPressed{});
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.test_status, app::TestStatus(app::TestPassed{"Connection successful. 3 database(s) found."}));
  EXPECT_EQ(state.databases, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  // A passed test fills the list but leaves the target empty; only listing the databases picks the
  // first one.
  EXPECT_EQ(state.target_database, "");

  dispatch(app::ListDatabasesPressed{});
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.status, "Found 3 database(s).");
  EXPECT_EQ(state.target_database, "Alpha");
  EXPECT_EQ(log_since_start_up(), (std::vector<std::string>{
                                      "Testing connection to '" + peer.address() + "'...",
                                      "Connection successful. 3 database(s) found.",
                                      "Querying online databases from '" + peer.address() + "'...",
                                      "Connected to '" + peer.address() + "'. Found 3 user database(s).",
                                  }));
  EXPECT_EQ(without_stamps(log_file_lines()), log_since_start_up());
  // One background start for each pressed button, each run at once on this thread by the runner.
  EXPECT_EQ(runner.background_starts, 2);
}

TEST_F(AgainstPeer, ConnectionTestAndDatabaseListFail) {
  testpeer::Peer peer(R"({"logins": {"restorer": "right"}, "databases": ["Alpha"]})");
  state.server = peer.address();
  state.windows_auth = false;
  state.user = "restorer";
  state.password = "wrong-secret";
  // A list from before the attempt, which is expected to survive both failures.
  state.databases = {"earlier"};
  dispatch(app::TestConnectionPressed{});
  ASSERT_TRUE(std::holds_alternative<app::TestFailed>(state.test_status));
  std::string error = std::get<app::TestFailed>(state.test_status).text;
  EXPECT_NE(error.find("Login failed for user 'restorer'."), std::string::npos) << error;
  dispatch(app::ListDatabasesPressed{});
  EXPECT_EQ(state.status, "Connection failed.");
  EXPECT_EQ(state.databases, std::vector<std::string>{"earlier"});
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(log_since_start_up(), (std::vector<std::string>{
                                      "Testing connection to '" + peer.address() + "'...",
                                      "Connection test failed: " + error,
                                      "Querying online databases from '" + peer.address() + "'...",
                                      "Connection error: " + error,
                                  }));
  // The wrong password must appear nowhere in app.log.
  EXPECT_EQ(read_file(log_path()).find("wrong-secret"), std::string::npos);
}

TEST_F(AgainstPeer, AWholeRestoreEndsSucceededWithTheExactActivityLog) {
  fs::path server_folder = root / "server backups";
  fs::create_directories(server_folder);
  fs::path source = root / "Sales_full.bak";
  write_file(source, std::string(262144, 'b'));
  // Replies are matched by text in the statement: the server's default backup folder is the test's
  // folder, DB_ID reports an existing database, and the restore sends progress messages and a
  // closing message.
  testpeer::Peer peer(R"({"logins": {"sa": "pw"}, "replies": [
      {"match": "InstanceDefaultBackupPath", "tokens": [{"columns": [{"name": "", "type": "nvarchar"}]},
                                                          {"row": [)" + testpeer::json_string(server_folder.string()) + R"(]}]},
      {"match": "DB_ID", "tokens": [{"columns": [{"name": "", "type": "int", "nullable": true}]}, {"row": [7]}]},
      {"match": "RESTORE DATABASE", "tokens": [
          {"info": {"number": 3211, "message": "10 percent processed."}}, {"doneinproc": {}},
          {"info": {"number": 3211, "message": "100 percent processed."}}, {"doneinproc": {}},
          {"info": {"number": 3014, "message": "RESTORE DATABASE successfully processed 42 pages."}}]}]})");

  // Choosing the file first derives the target and writes the Selected source file line to
  // app.log, ahead of the restore's lines.
  dispatch(app::BackupFileChosen{source.string()});
  EXPECT_EQ(state.target_database, "Sales");
  state.server = peer.address();
  state.windows_auth = false;
  state.password = "pw";
  // The restore runs through dispatch, so every message it delivers, the finish included, is
  // handled before this call returns.
  dispatch(app::RestorePressed{});

  EXPECT_FALSE(state.restoring);
  EXPECT_EQ(state.last_result, app::RestoreOutcome::Succeeded);
  EXPECT_EQ(state.status, "Restore completed successfully!");
  EXPECT_EQ(state.progress, 100.0f);
  // No beep on success.
  EXPECT_EQ(runner.beeps, 0);
  // The staging copy has a name of its own for this run, given by its log line.
  ASSERT_GE(state.log.size(), 3u);
  const std::string copying = without_stamp(state.log[2]);
  const std::string prefix = "Copying backup to '" + (server_folder / "Orvandelle_Pelvarisco_tmp_").string();
  ASSERT_TRUE(copying.starts_with(prefix) && copying.ends_with(".bak'...")) << copying;
  // Cuts the fixed text around the staged path: "Copying backup to '" is 19 characters and "'..."
  // is 4.
  const std::string staged = copying.substr(19, copying.size() - 19 - 4);
  // The restore statement names the staged copy, not the source file.
  std::string restore_sql = "RESTORE DATABASE [Sales] FROM DISK = N'" + staged + "' WITH REPLACE, RECOVERY, STATS = 5;";
  std::vector<std::string> expected = {
      "Starting restore workflow for database [Sales] on '" + peer.address() + "'...",
      "Connecting to SQL Server '" + peer.address() + "' (master)...",
      "Copying backup to '" + staged + "'...",
      "Copied 0.2 MB.",
      "Terminating existing connections on [Sales] (ALTER DATABASE [Sales] SET SINGLE_USER WITH ROLLBACK IMMEDIATE)...",
      "Database [Sales] is now in SINGLE_USER mode.",
      "Executing: " + restore_sql,
      "Setting [Sales] back to MULTI_USER...",
      "Database [Sales] is now in MULTI_USER mode.",
      "SUCCESS: Database restore operation completed successfully!",
  };
  EXPECT_EQ(without_stamps(state.log), expected);
  // app.log keeps the earlier "Selected source file" line in front of the same lines.
  std::vector<std::string> in_file = without_stamps(log_file_lines());
  ASSERT_EQ(in_file.size(), expected.size() + 1);
  EXPECT_EQ(in_file[0], "Selected source file: " + source.string());
  EXPECT_EQ(std::vector<std::string>(in_file.begin() + 1, in_file.end()), expected);
  EXPECT_FALSE(fs::exists(staged));  // the staging copy is cleaned up
  auto statements = peer.statements();
  // The exact RESTORE statement must be among those the peer received.
  EXPECT_NE(std::find(statements.begin(), statements.end(), restore_sql), statements.end());
  // The target Sales was saved to settings.ini.
  EXPECT_NE(read_file(settings_path()).find("\ndatabase=Sales\n"), std::string::npos);
}

}  // namespace
