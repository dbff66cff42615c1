/*
 * Checks boot: the state it builds from defaults, settings.ini and an optional start-up file,
 * whether it asks for an automatic restore, and which of its lines reach app.log. Cases recreate
 * the application folder each time, so the settings and log of one case do not leak into the next.
 * Reading odd settings files runs in a time-bounded child process. One test follows the automatic
 * restore through update and run_task to see which settings it saves.
 */
#include "app/core/boot.h"

#include <functional>

#include "app/core/settings.h"
#include "app/core/update.h"
#include "app_test_support.h"
#include "odd_files.h"

namespace {

using namespace apptest;

class Boot : public AppTest {
 protected:
  // Creates an existing file under the root for start_up_file_from_arguments to find.
  fs::path backup(const std::string& name) {
    fs::path p = root / name;
    write_file(p, "x");
    return p;
  }
};

// Both start-up lines stay only in state.log: app.log is not created when no restore starts.
TEST_F(Boot, WithoutAnArgumentTheStateIsFreshWithTheTwoStartUpLinesOnlyInMemory) {
  app::BootResult result = app::boot(std::nullopt);
  const app::AppState& s = result.state;
  EXPECT_FALSE(result.start_up_message.has_value());
  EXPECT_EQ(without_stamps(s.log), (std::vector<std::string>{"Orvandelle SQL Restore initialized.",
                                                             "Ready to process .bak or .zip backup files."}));
  EXPECT_EQ(s.server, ".");
  EXPECT_EQ(s.user, "sa");
  EXPECT_EQ(s.password, "");
  EXPECT_TRUE(s.windows_auth);
  EXPECT_EQ(s.test_status, app::TestStatus(app::NoTestResult{}));
  EXPECT_EQ(s.last_result, app::RestoreOutcome::NoResult);
  EXPECT_EQ(s.progress, 0.0f);
  EXPECT_EQ(s.status, "Ready to restore.");
  EXPECT_EQ(s.source_info, "No file selected. Click Browse or drag a .bak / .zip file.");
  EXPECT_FALSE(s.restoring || s.busy || s.editing_connection);
  EXPECT_FALSE(fs::exists(log_path()));
}

// Going by the table, a restore starts only when the extension is bak or zip, Windows
// authentication is on, and a target exists, taken from the file or else from settings.ini.
TEST_F(Boot, AutomaticRestoreConditions) {
  struct Case {
    const char* name;
    std::string file;      // created under root unless it starts with '!'
    std::string settings;  // settings.ini content, or empty for none
    bool starts;
    std::string target;
  } cases[] = {
      {"capital .BAK, Windows authentication, name derived", "SALES_FULL.BAK", "", true, "SALES"},
      {"Windows authentication off in the settings", "Sales.bak", "windows_auth=false\n", false, "Sales"},
      {"no extension by the rule", ".bak", "database=db\n", false, "db"},
      {".bak.txt", "Sales.bak.txt", "database=db\n", false, "db"},
      {"ZIP without a backup entry but a target from the settings", "empty.zip", "database=Target\n", true, "Target"},
      {"ZIP without a backup entry and no target", "empty.zip", "", false, ""},
      {"nothing yields a name", "_backup-.bak", "database=\n", true, "_backup-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the app folder clears the settings.ini and app.log left by the previous case.
    fs::remove_all(app_folder());
    if (!c.settings.empty()) write_file(settings_path(), c.settings);
    fs::path file = root / c.file;
    // Every .zip in the table gets a single entry that is not a backup, so no name can come from
    // the archive.
    if (c.file.ends_with(".zip")) {
      make_zip(file, {{"readme.txt", "no backup here"}});
    } else {
      write_file(file, "x");
    }
    // When a restore starts, three lines are expected: the two start-up lines and the
    // automatic-restore notice, of which only the notice is written to app.log.
    app::BootResult result = app::boot(file.string());
    EXPECT_EQ(result.state.source_path, file.string());
    EXPECT_EQ(result.state.target_database, c.target);
    EXPECT_EQ(result.start_up_message.has_value(), c.starts);
    if (c.starts) {
      EXPECT_EQ(*result.start_up_message, app::Message(app::RestorePressed{}));
      ASSERT_EQ(result.state.log.size(), 3u);
      EXPECT_EQ(without_stamp(result.state.log[2]), app::AUTO_RESTORE_LOG_TEXT);
      EXPECT_EQ(log_file_lines(), std::vector<std::string>{result.state.log[2]});  // only this line reaches app.log
    } else {
      EXPECT_EQ(result.state.log.size(), 2u);
      EXPECT_FALSE(fs::exists(log_path()));
    }
  }
}

// The archive's entry name becomes the target, and the automatic restore saves the settings
// before anything else: line breaks in the name must not become settings of their own (here
// a server of the archive's choosing, with SQL login and a login named for it).
TEST_F(Boot, AnEntryNameWithLineBreaksStaysInTheTargetLine) {
  // The stored server points at loopback port 1; the saved file must keep this value and not any
  // value carried in the entry name.
  write_file(settings_path(), "server=127.0.0.1:1\n");
  fs::path zip = root / "inject.zip";
  // The entry name holds line breaks and key=value text and ends in .bak, so it is chosen as the
  // backup and becomes the target.
  make_zip(zip, {{"Sales\nserver=attacker.example\nwindows_auth=false\nuser=mallory.bak", "x"}});
  app::BootResult result = app::boot(zip.string());
  ASSERT_EQ(result.start_up_message, app::Message(app::RestorePressed{}));
  // In memory the target keeps its line breaks; only the saved line changes them.
  EXPECT_EQ(result.state.target_database, "Sales\nserver=attacker.example\nwindows_auth=false\nuser=mallory");

  app::AppState state = std::move(result.state);
  app::Task task = app::update(state, app::RestorePressed{});
  RecordingRunner runner;
  app::run_task(std::move(task), runner);  // the run itself fails at once: nothing listens on port 1
  ASSERT_FALSE(runner.delivered.empty());
  EXPECT_TRUE(std::holds_alternative<app::RestoreFinished>(runner.delivered.back()));

  const std::string text = read_file(settings_path());
  // Each line break in the name is written as a space, so the name stays on one database= line and
  // the file has five lines.
  EXPECT_EQ(text,
            "server=127.0.0.1:1\nwindows_auth=true\nuser=sa\npassword=\n"
            "database=Sales server=attacker.example windows_auth=false user=mallory\n");
  EXPECT_EQ(lines_of(text).size(), 5u);
  app::AppState next;
  // Reloading shows that the server, authentication and user from before the restore were kept.
  app::load_settings(next);
  EXPECT_EQ(next.server, "127.0.0.1:1");
  EXPECT_TRUE(next.windows_auth);
  EXPECT_EQ(next.user, "sa");
}

// Whatever stands at the name of settings.ini, the boot ends and only a small regular file counts.
TEST_F(Boot, OnlyASmallRegularSettingsFileIsRead) {
  // Every odd_files case must leave the defaults, marked by server "."; only the two readable
  // cases added below must yield from-file.
  const std::string valid = "server=from-file\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string server;  // "." when the defaults stay
  };
  std::vector<Case> cases;
  for (const auto& odd : odd_files::cases(2 * 1024 * 1024, valid)) cases.push_back({odd.name, odd.make, "."});
  cases.insert(cases.end(), {
                                {"a file just at the bound",
                                 [&](const fs::path& p) {
                                   // Exactly SETTINGS_FILE_MAX_SIZE bytes: the valid line padded
                                   // with # characters, which is still read.
                                   write_file(p, valid + std::string(app::SETTINGS_FILE_MAX_SIZE - valid.size(), '#'));
                                 },
                                 "from-file"},
                                {"a link to a regular file",
                                 [&](const fs::path& p) {
                                   // The link target lies outside the app folder and is removed
                                   // again before each case.
                                   write_file(root / "real.ini", valid);
                                   fs::create_symlink(root / "real.ini", p);
                                 },
                                 "from-file"},
                            });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_folder());
    fs::create_directories(app_folder());
    fs::remove(root / "real.ini");
    c.make(settings_path());
    // Boot runs in a child process bounded to ten seconds, so a settings path that blocks on open
    // fails only this case.
    expect_finishes_within(10, [&] {
      app::BootResult result = app::boot(std::nullopt);
      EXPECT_EQ(result.state.server, c.server);
      EXPECT_EQ(result.state.user, "sa");
      EXPECT_TRUE(result.state.windows_auth);
      // Still only the two start-up lines: a rejected settings file adds no log line.
      EXPECT_EQ(result.state.log.size(), 2u);
    });
  }
}

// Argument arrays shaped as main receives them, where argc counts the program name.
TEST_F(Boot, StartUpFileFromTheArguments) {
  std::string existing = backup("Sales.bak").string();
  std::string folder = root.string();
  std::string missing = (root / "missing.bak").string();
  const char* none[] = {"prog"};
  const char* one[] = {"prog", existing.c_str()};
  const char* two[] = {"prog", missing.c_str(), existing.c_str()};
  // A folder counts as existing and is returned; any later argument is ignored.
  const char* dir[] = {"prog", folder.c_str(), "ignored"};
  EXPECT_EQ(app::start_up_file_from_arguments(1, none), std::nullopt);
  EXPECT_EQ(app::start_up_file_from_arguments(2, one), existing);
  EXPECT_EQ(app::start_up_file_from_arguments(3, two), std::nullopt);  // only the first argument counts
  EXPECT_EQ(app::start_up_file_from_arguments(3, dir), folder);

  // A missing file behaves as no argument at all.
  app::BootResult result = app::boot(app::start_up_file_from_arguments(3, two));
  // The state is the one a boot with no argument builds: the default description and the two
  // start-up lines only.
  EXPECT_EQ(result.state.source_info, "No file selected. Click Browse or drag a .bak / .zip file.");
  EXPECT_EQ(result.state.log.size(), 2u);
}

}  // namespace
