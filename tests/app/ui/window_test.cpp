// The finished program as a user meets it: started on a real X server, clicked and typed into
// with xdotool, photographed, and run end to end against the scripted SQL Server peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QTextLayout>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "app/ui/styles.h"
#include "app/ui/view.h"
#include "local_kdc.h"
#include "odd_files.h"
#include "test_peer.h"
#include "x_session.h"

namespace {

using namespace guitest;
namespace n = ui::names;

// Where a widget lies in the program's window when it shows `state`; empty when it is absent.
QRect rect_of(const app::AppState& state, const char* name) {
  ui::MainView view([](app::Message) {});
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.setFixedSize(ui::WINDOW_WIDTH, ui::WINDOW_HEIGHT);
  view.render(state);
  view.show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  QWidget* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
  if (widget == nullptr) return {};
  return QRect(widget->mapTo(&view, QPoint(0, 0)), widget->size());
}

QPoint centre_of(const app::AppState& state, const char* name) {
  QRect rect = rect_of(state, name);
  if (rect.isEmpty()) ADD_FAILURE() << "no widget " << name;
  return rect.center();
}

bool close_colour(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

int count_colour(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 12) {
  int found = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.valid(x, y) && close_colour(image.pixelColor(x, y), colour, tolerance)) ++found;
  return found;
}

std::vector<std::string> without_stamps(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.size() > 11 && line[0] == '[' ? line.substr(11) : line);
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Clicks "..." and returns the X window id of the file dialog once it shows; empty on time-out.
std::string open_file_dialog(Program& program) {
  program.click(centre_of(app::AppState{}, n::BROWSE_BUTTON));
  std::string dialog;
  if (!wait_until([&] {
        dialog = run_command({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()),
                              "--name", "^Select SQL Server Backup or ZIP Archive$"})
                     .output;
        return !dialog.empty();
      }))
    return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return dialog.substr(0, dialog.find('\n'));
}

// A German locale built into `folder` and put in force for the programs started from here on.
void use_german_locale(const fs::path& folder) {
  ASSERT_EQ(run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", (folder / "de_DE.UTF-8").string()}).status, 0);
  setenv("LOCPATH", folder.c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
}

// A scenario for a whole restore: the backup folder, the existence check and the RESTORE.
// The staging copy's path as the "Copying backup to '{}'..." line names it; each run has its own.
std::string staged_path(const std::vector<std::string>& log) {
  const std::string prefix = "Copying backup to '";
  for (const auto& line : log) {
    if (line.starts_with(prefix) && line.ends_with("'...")) {
      return line.substr(prefix.size(), line.size() - prefix.size() - 4);
    }
  }
  return {};
}

std::string restore_scenario(const fs::path& server_folder, const std::string& restore_tokens,
                             const std::string& extra = "") {
  return R"({)" + extra + R"("replies": [
      {"match": "InstanceDefaultBackupPath", "tokens": [{"columns": [{"name": "", "type": "nvarchar"}]},
                                                          {"row": [)" +
         testpeer::json_string(server_folder.string()) + R"(]}]},
      {"match": "DB_ID", "tokens": [{"columns": [{"name": "", "type": "int", "nullable": true}]}, {"row": [7]}]},
      {"match": "RESTORE DATABASE", "tokens": )" +
         restore_tokens + R"(}]})";
}

constexpr const char* RESTORE_SUCCEEDS = R"([
    {"info": {"number": 3211, "message": "10 percent processed."}}, {"doneinproc": {}},
    {"info": {"number": 3211, "message": "55 percent processed."}}, {"doneinproc": {}},
    {"sleep_ms": 2500},
    {"info": {"number": 3211, "message": "100 percent processed."}}, {"doneinproc": {}},
    {"info": {"number": 3014, "message": "RESTORE DATABASE successfully processed 42 pages."}}])";

constexpr const char* RESTORE_FAILS = R"([
    {"info": {"number": 3211, "message": "10 percent processed."}}, {"doneinproc": {}},
    {"error": {"number": 3159, "class": 16, "message": "The tail of the log for the database has not been backed up."}},
    {"error": {"number": 3013, "class": 16, "message": "RESTORE DATABASE is terminating abnormally."}}])";

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    x_server = std::make_unique<XServer>();
    ASSERT_TRUE(x_server->running()) << "Xvfb did not start";
    config = temp.path() / "config";
    fs::create_directories(config);
    server_folder = temp.path() / "server backups";
    fs::create_directories(server_folder);
    backup = temp.path() / "Sales.bak";
    write_file(backup, std::string(262144, 'b'));
  }
  void write_settings(const std::string& lines) { write_file(config / "OrvandellePelvarisco" / "settings.ini", lines); }
  fs::path shot(const std::string& name) { return screenshot_folder() / (name + ".png"); }

  std::unique_ptr<XServer> x_server;
  TempFolder temp;
  fs::path config, server_folder, backup;
};

TEST_F(WindowTest, IdleWindowHasItsTitleFixedSizeIconAndLook) {
  Program program(config, {});
  ASSERT_FALSE(program.wait_for_window().empty());
  EXPECT_EQ(run_command({"xdotool", "getwindowname", program.window()}).output, "Orvandelle Pelvarisco (free tool)\n");
  const std::string geometry = run_command({"xdotool", "getwindowgeometry", program.window()}).output;
  EXPECT_NE(geometry.find("Geometry: 520x500"), std::string::npos) << geometry;
  const std::string hints = run_command({"xprop", "-id", program.window(), "WM_NORMAL_HINTS"}).output;
  EXPECT_NE(hints.find("minimum size: 520 by 500"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 520 by 500"), std::string::npos) << "not resizable: " << hints;
  const std::string icon = run_command({"xprop", "-id", program.window(), "_NET_WM_ICON"}).output;
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos);

  const QImage picture = program.screenshot(shot("idle"));
  ASSERT_EQ(picture.size(), QSize(520, 500));
  app::AppState idle;
  const QRect card = rect_of(idle, "source_card");
  EXPECT_TRUE(close_colour(picture.pixelColor(3, 3), ui::WHITE));
  EXPECT_TRUE(close_colour(picture.pixelColor(card.left() + 4, card.center().y()), ui::CARD_BACKGROUND));
  EXPECT_TRUE(close_colour(picture.pixelColor(card.left(), card.center().y()), ui::ACCENT_BLUE));
  const QRect logo = rect_of(idle, "logo_image");
  EXPECT_GT(count_colour(picture, logo, ui::ACCENT_BLUE, 30), 50) << "the logo is drawn";
  EXPECT_EQ(count_colour(picture, QRect(0, 0, 520, 500), ui::SUCCESS_GREEN, 4) > 400, false) << "no badge";
  const QRect copy = rect_of(idle, n::COPY_LOG_BUTTON);
  EXPECT_GT(count_colour(picture, copy, ui::ICON_BLUE, 12), 20) << "the copy icon's blue square";
  EXPECT_GT(count_colour(picture, copy, ui::WHITE, 12), 40) << "its white square";
  EXPECT_GT(count_colour(picture, copy, ui::ACCENT_BLUE, 12), 250) << "on the accent fill of the button";

  EXPECT_EQ(program.close_and_wait(), 0);
  EXPECT_FALSE(fs::exists(program.app_log())) << "the start-up lines stay in memory";
}

TEST_F(WindowTest, EditorShowsAFailedConnectionTestOverTheDarkenedWindow) {
  // A port nobody listens on.
  const std::string closed = "127.0.0.1:1";
  write_settings("server=" + closed + "\nwindows_auth=false\nuser=sa\npassword=\ndatabase=\n");
  Program program(config, {});
  ASSERT_FALSE(program.wait_for_window().empty());
  app::AppState state;
  state.server = closed;
  state.windows_auth = false;
  program.click(centre_of(state, n::CHANGE_BUTTON));
  state.editing_connection = true;
  program.click(centre_of(state, n::TEST_CONNECTION_BUTTON));
  ASSERT_TRUE(program.wait_for_log("Connection test failed: "));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const QImage picture = program.screenshot(shot("editor_failed_test"));

  // The main window shows through 45 % black; the panel is white with the red test line.
  EXPECT_TRUE(close_colour(picture.pixelColor(3, 3), QColor(140, 140, 140), 3));
  state.test_status = app::TestFailed{"x"};
  const QRect panel = rect_of(state, n::CONNECTION_DIALOG);
  EXPECT_TRUE(close_colour(picture.pixelColor(panel.left() + 6, panel.top() + 6), ui::WHITE));
  EXPECT_TRUE(close_colour(picture.pixelColor(panel.left(), panel.center().y()), ui::ACCENT_BLUE, 6));
  EXPECT_GT(count_colour(picture, panel, ui::ERROR_RED, 40), 20) << "the red X: line";

  // A click on the darkened window does nothing: the editor stays open.
  program.click(QPoint(260, 8));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const QImage after = program.screenshot(temp.path() / "after.png");
  EXPECT_TRUE(close_colour(after.pixelColor(3, 3), QColor(140, 140, 140), 3));

  state.editing_connection = true;
  program.click(centre_of(state, n::DONE_BUTTON));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(close_colour(program.screenshot(temp.path() / "closed.png").pixelColor(3, 3), ui::WHITE));
  EXPECT_EQ(program.close_and_wait(), 0);
}

TEST_F(WindowTest, RestoreShowsProgressThenTheBadgeOfItsOutcome) {
  const struct {
    const char* name;
    const char* tokens;
    app::RestoreOutcome outcome;
    const char* last_line;
    QColor badge;
  } cases[] = {
      {"succeeded", RESTORE_SUCCEEDS, app::RestoreOutcome::Succeeded,
       "SUCCESS: Database restore operation completed successfully!", ui::SUCCESS_GREEN},
      {"failed", RESTORE_FAILS, app::RestoreOutcome::Failed, "RESTORE FAILED: ", ui::ERROR_RED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::Peer peer(restore_scenario(server_folder, c.tokens, R"("logins": {"sa": "pw"}, )"));
    write_settings("server=" + peer.address() + "\nwindows_auth=false\nuser=sa\npassword=pw\ndatabase=\n");
    fs::remove_all(config / "OrvandellePelvarisco" / "app.log");
    // With a SQL login the file is only selected; the user presses Restore.
    Program program(config, {backup.string()});
    ASSERT_FALSE(program.wait_for_window().empty());
    app::AppState state;
    program.click(centre_of(state, n::RESTORE_BUTTON));
    if (c.outcome == app::RestoreOutcome::Succeeded) {
      ASSERT_TRUE(program.wait_for_log("Executing: RESTORE DATABASE")) << read_file(program.app_log());
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      const QImage running = program.screenshot(shot("restore_running"));
      state.restoring = true;
      const QRect bar = rect_of(state, n::PROGRESS_BAR);
      EXPECT_EQ(bar.height(), 6);
      EXPECT_FALSE(close_colour(running.pixelColor(bar.left() + 3, bar.center().y()), ui::WHITE))
          << "the progress bar is drawn and partly filled";
    }
    ASSERT_TRUE(program.wait_for_log(c.last_line));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const QImage finished = program.screenshot(shot(std::string("restore_") + c.name));
    state.restoring = false;
    state.last_result = c.outcome;
    const QPoint badge = centre_of(state, n::RESULT_BADGE);
    EXPECT_TRUE(close_colour(finished.pixelColor(badge.x() - 10, badge.y()), c.badge, 6)) << c.name;
    EXPECT_EQ(program.close_and_wait(), 0);
  }
}

// The names in `folder` (empty when there is none).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  return names;
}

// Closing the window ends the program at once, also while a restore or a connection test waits
// on the server: nothing asks, and nothing waits for the work still running. A restore's staged
// copy and extraction folder go with it, and so they do when a logout takes the display away or
// sends SIGTERM.
TEST_F(WindowTest, ClosingWhileWorkIsRunningEndsTheProgramAtOnce) {
  const std::string slow_restore = R"([{"info": {"number": 3211, "message": "10 percent processed."}},
                                      {"doneinproc": {}}, {"sleep_ms": 30000}])";
  const std::string slow_list =
      R"("replies": [{"match": "sys.databases", "tokens": [{"sleep_ms": 30000}, {"columns": [{"name": "name", "type": "nvarchar"}]}]}], )";
  const fs::path archive = temp.path() / "Sales.zip";
  ASSERT_EQ(run_command({"zip", "-j", "-q", archive.string(), backup.string()}).status, 0);
  enum class End { CloseWindow, LoseDisplay, Terminate };
  const struct {
    const char* name;
    bool restore;
    End end;
    int exit_status;
  } cases[] = {
      {"restore running", true, End::CloseWindow, 0},
      {"connection test running", false, End::CloseWindow, 0},
      // The toolkit ends the program with exit(1) when its display connection breaks.
      {"restore running, the display goes away", true, End::LoseDisplay, 1},
      {"restore running, SIGTERM", true, End::Terminate, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::Peer peer(c.restore ? restore_scenario(server_folder, slow_restore, R"("logins": {"sa": "pw"}, )")
                                  : "{" + slow_list + R"("logins": {"sa": "pw"}})");
    write_settings("server=" + peer.address() + "\nwindows_auth=false\nuser=sa\npassword=pw\ndatabase=\n");
    fs::remove_all(config / "OrvandellePelvarisco" / "app.log");
    Program program(config, {c.restore ? archive.string() : backup.string()});
    const fs::path program_temp = program.temporary_folder();
    ASSERT_FALSE(program.wait_for_window().empty());
    app::AppState state;
    if (c.restore) {
      program.click(centre_of(state, n::RESTORE_BUTTON));
      ASSERT_TRUE(program.wait_for_log("Executing: RESTORE DATABASE")) << read_file(program.app_log());
      EXPECT_EQ(names_in(server_folder).size(), 1u) << "the staged copy";
      EXPECT_EQ(names_in(program_temp).size(), 1u) << "the extraction folder";
    } else {
      program.click(centre_of(state, n::CHANGE_BUTTON));
      state.editing_connection = true;
      state.windows_auth = false;
      program.click(centre_of(state, n::TEST_CONNECTION_BUTTON));
      ASSERT_TRUE(program.wait_for_log("Testing connection to")) << read_file(program.app_log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    if (c.end == End::LoseDisplay) {
      x_server.reset();
      EXPECT_EQ(program.wait_for_exit(std::chrono::seconds(10)), c.exit_status);
      x_server = std::make_unique<XServer>();
    } else if (c.end == End::Terminate) {
      ::kill(program.pid(), SIGTERM);
      EXPECT_EQ(program.wait_for_exit(std::chrono::seconds(10)), c.exit_status);
    } else {
      EXPECT_EQ(program.close_and_wait(), c.exit_status);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(names_in(server_folder), std::vector<std::string>{});
    EXPECT_EQ(names_in(program_temp), std::vector<std::string>{});
  }
}

// Start-up with a .bak argument and integrated login: the restore starts by itself.
TEST_F(WindowTest, BackupOpenedFromTheFileManagerRestoresByItselfWithIntegratedLogin) {
  testkdc::LocalKdc kdc;
  const std::string alice = kdc.add_user("alice");
  kdc.use_ccache(alice);
  const fs::path keytab = fs::path(kdc.folder()) / "peer.keytab";
  testpeer::Peer peer(restore_scenario(server_folder, RESTORE_SUCCEEDS,
                                       R"("keytab": )" + testpeer::json_string(keytab.string()) + ", "));
  kdc.add_service("MSSQLSvc/127.0.0.1:" + std::to_string(peer.port()), keytab.string());
  write_settings("server=" + peer.address() + "\nwindows_auth=true\nuser=sa\npassword=\ndatabase=\n");

  Program program(config, {backup.string()});
  ASSERT_FALSE(program.wait_for_window().empty());
  ASSERT_TRUE(program.wait_for_log("SUCCESS: ", std::chrono::seconds(40))) << read_file(program.app_log());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  program.screenshot(shot("auto_restore_integrated_login"));

  const std::vector<std::string> log = without_stamps(program.app_log_lines());
  const std::string staged = staged_path(log);
  EXPECT_TRUE(staged.starts_with((server_folder / "Orvandelle_Pelvarisco_tmp_").string())) << staged;
  const std::string restore_sql =
      "RESTORE DATABASE [Sales] FROM DISK = N'" + staged + "' WITH REPLACE, RECOVERY, STATS = 5;";
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "File opened from Explorer: starting restore automatically.");
  EXPECT_EQ(log[1], "Starting restore workflow for database [Sales] on '" + peer.address() + "'...");
  EXPECT_TRUE(contains(log, "Executing: " + restore_sql));
  EXPECT_EQ(log.back(), "SUCCESS: Database restore operation completed successfully!");

  const auto statements = peer.statements();
  EXPECT_TRUE(contains(statements, restore_sql));
  bool integrated_as_alice = false;
  for (const auto& request : peer.requests())
    if (testpeer::json_string_member(request, "kind") == "login7" &&
        testpeer::json_string_member(request, "user") == "alice@" + kdc.realm())
      integrated_as_alice = true;
  EXPECT_TRUE(integrated_as_alice) << "logged in with the user's Kerberos ticket";
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(program.close_and_wait(), 0);
}

// A user types a path, a SQL login and its password, tests the connection, lists the databases,
// picks one and restores into it.
TEST_F(WindowTest, UserTypesALoginTestsListsPicksAndRestores) {
  testpeer::Peer peer(restore_scenario(server_folder, RESTORE_SUCCEEDS,
                                       R"("logins": {"restorer": "pw 1"}, "databases": ["Alpha", "Beta", "Gamma"], )"));
  write_settings("server=" + peer.address() + "\n");
  Program program(config, {});
  ASSERT_FALSE(program.wait_for_window().empty());

  app::AppState state;
  state.server = peer.address();
  program.click(centre_of(state, n::BACKUP_PATH_INPUT));
  program.type(backup.string());
  state.source_path = backup.string();
  state.target_database = "Sales";

  program.click(centre_of(state, n::CHANGE_BUTTON));
  state.editing_connection = true;
  program.click(centre_of(state, n::WINDOWS_AUTH_CHECKBOX));
  state.windows_auth = false;
  program.click(centre_of(state, n::LOGIN_INPUT));
  program.key("ctrl+a");
  program.type("restorer");
  program.click(centre_of(state, n::PASSWORD_INPUT));
  program.type("pw 1");
  program.click(centre_of(state, n::TEST_CONNECTION_BUTTON));
  ASSERT_TRUE(program.wait_for_log("Connection successful. 3 database(s) found.")) << read_file(program.app_log());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  program.screenshot(shot("editor_test_passed"));
  state.test_status = app::TestPassed{"Connection successful. 3 database(s) found."};
  program.click(centre_of(state, n::DONE_BUTTON));
  state.editing_connection = false;
  // Closing the editor saves the connection; the password only in protected form.
  ASSERT_TRUE(wait_until([&] {
    return read_file(config / "OrvandellePelvarisco" / "settings.ini").find("user=restorer") != std::string::npos;
  })) << read_file(config / "OrvandellePelvarisco" / "settings.ini");
  EXPECT_EQ(read_file(config / "OrvandellePelvarisco" / "settings.ini").find("pw 1"), std::string::npos);

  state.databases = {"Alpha", "Beta", "Gamma"};  // the list arrives
  program.click(centre_of(state, n::LIST_BUTTON));
  ASSERT_TRUE(program.wait_for_log("Found 3 user database(s)."));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  program.click(centre_of(state, n::DATABASE_PICK_LIST));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  program.screenshot(shot("pick_list_open"));
  program.key("Down");
  program.key("Return");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  program.click(centre_of(state, n::RESTORE_BUTTON));
  ASSERT_TRUE(program.wait_for_log("SUCCESS: ", std::chrono::seconds(40))) << read_file(program.app_log());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  program.screenshot(shot("restore_after_pick"));

  const auto statements = peer.statements();
  const std::string staged = staged_path(without_stamps(program.app_log_lines()));
  EXPECT_TRUE(staged.starts_with((server_folder / "Orvandelle_Pelvarisco_tmp_").string())) << staged;
  EXPECT_TRUE(
      contains(statements, "RESTORE DATABASE [Beta] FROM DISK = N'" + staged + "' WITH REPLACE, RECOVERY, STATS = 5;"))
      << "the picked database is the target";
  int sql_logins = 0;
  for (const auto& request : peer.requests())
    if (testpeer::json_string_member(request, "kind") == "login7" &&
        testpeer::json_string_member(request, "user") == "restorer")
      ++sql_logins;
  EXPECT_EQ(sql_logins, 3) << "test, list and restore each log in with the typed login";
  const std::vector<std::string> log = without_stamps(program.app_log_lines());
  EXPECT_TRUE(contains(log, "Starting restore workflow for database [Beta] on '" + peer.address() + "'..."));
  for (const auto& line : program.app_log_lines()) EXPECT_EQ(line.find("pw 1"), std::string::npos) << line;
  EXPECT_EQ(program.close_and_wait(), 0);
}

// "..." opens the file dialog, which stays beside the usable main window; the typed path of a
// ZIP archive becomes the backup source.
TEST_F(WindowTest, BrowseOpensTheFileDialogAndTheChosenArchiveIsSelected) {
  const fs::path archive = temp.path() / "Nightly.zip";
  ASSERT_EQ(run_command({"zip", "-j", "-q", archive.string(), backup.string()}).status, 0);
  Program program(config, {});
  ASSERT_FALSE(program.wait_for_window().empty());
  const std::string dialog = open_file_dialog(program);
  ASSERT_FALSE(dialog.empty());
  // The dialog opens with the keyboard in its file-name field; keys go where the focus is.
  run_command({"xdotool", "windowfocus", "--sync", dialog});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run_command({"xdotool", "type", "--delay", "20", archive.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run_command({"import", "-window", "root", (screenshot_folder() / "file_dialog.png").string()});
  run_command({"xdotool", "key", "Return"});
  ASSERT_TRUE(program.wait_for_log("Selected source file: " + archive.string())) << read_file(program.app_log());
  EXPECT_TRUE(wait_until([&] {
    return run_command({"xdotool", "search", "--onlyvisible", "--name", "^Select SQL Server Backup or ZIP Archive$"})
        .output.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  program.screenshot(shot("zip_selected"));
  EXPECT_EQ(program.close_and_wait(), 0);
}

// Closing the main window ends the program at once, also while the file dialog is open; the
// dialog goes with it and nothing reaches app.log afterwards.
TEST_F(WindowTest, ClosingTheWindowWithTheFileDialogOpenEndsTheProgram) {
  Program program(config, {});
  ASSERT_FALSE(program.wait_for_window().empty());
  ASSERT_FALSE(open_file_dialog(program).empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(program.close_and_wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(run_command({"xdotool", "search", "--onlyvisible", "--name", "^Select SQL Server Backup or ZIP Archive$"})
                  .output.empty());
  EXPECT_FALSE(fs::exists(program.app_log()));
}

// A long host name and a long target name loaded from the settings: the summary wraps beside
// "Change", and the target input shows the name's beginning.
TEST_F(WindowTest, LongServerAndTargetNamesWrapAndShowTheirBeginning) {
  app::AppState state;
  state.server = "sqlprod-cluster-node-17.eu-west.internal.example.com:14330";
  state.target_database = "Quarterly Financial Reporting Database Backup Archive";
  write_settings("server=" + state.server + "\nwindows_auth=true\ndatabase=" + state.target_database + "\n");
  Program program(config, {});
  ASSERT_FALSE(program.wait_for_window().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const QImage picture = program.screenshot(shot("long_server_and_target_names"));
  const QRect summary = rect_of(state, n::SERVER_SUMMARY);
  const QRect change = rect_of(state, n::CHANGE_BUTTON);
  EXPECT_GE(summary.height(), 2 * ui::line_height(13));
  EXPECT_LT(summary.right(), change.left());
  EXPECT_GT(count_colour(picture, change, ui::ACCENT_BLUE, 12), change.width() * change.height() / 2)
      << "no text runs over the button";
  EXPECT_EQ(program.close_and_wait(), 0);
}

// The tooltip of a shortened host name without blanks wraps inside the screen, inside the name,
// on a wide screen and on a narrow one.
TEST_F(WindowTest, TooltipOfALongHostNameStaysInsideTheScreen) {
  app::AppState state;
  state.server.clear();
  while (state.server.size() < 212) state.server += "sqlnode" + std::to_string(state.server.size()) + ".";
  state.server.resize(212);
  write_settings("server=" + state.server + "\nwindows_auth=true\n");
  const QPoint summary = centre_of(state, n::SERVER_SUMMARY);
  for (const int width : {1280, 800}) {
    SCOPED_TRACE(width);
    x_server.reset();
    x_server = std::make_unique<XServer>(std::to_string(width) + "x1024x24");
    ASSERT_TRUE(x_server->running());
    Program program(config, {});
    ASSERT_FALSE(program.wait_for_window().empty());
    run_command({"xdotool", "mousemove", "--window", program.window(), std::to_string(summary.x()),
                 std::to_string(summary.y())});
    std::string tip;
    ASSERT_TRUE(wait_until(
        [&] {
          std::istringstream windows(
              run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program.pid())}).output);
          for (std::string id; std::getline(windows, id);)
            if (!id.empty() && id != program.window()) tip = id;
          return !tip.empty();
        },
        std::chrono::seconds(10)))
        << "no tooltip";
    std::map<std::string, int> geometry;
    std::istringstream lines(run_command({"xdotool", "getwindowgeometry", "--shell", tip}).output);
    for (std::string line; std::getline(lines, line);)
      if (const auto equals = line.find('='); equals != std::string::npos)
        geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    EXPECT_GT(geometry["WIDTH"], 0);
    EXPECT_GE(geometry["X"], 0);
    EXPECT_LE(geometry["X"] + geometry["WIDTH"], width);
    fs::create_directories(screenshot_folder());
    run_command({"import", "-window", "root", shot("long_host_name_tooltip_" + std::to_string(width)).string()});
    EXPECT_EQ(program.close_and_wait(), 0);
  }
}

// Under a German locale a failed restore of a long-named target: the log says "Copied 0.2 MB.",
// the status line wraps the long name, and the box ends on the failure (looked at in the
// screenshots).
TEST_F(WindowTest, AFailedRestoreInAGermanLocaleEndsTheLogOnItsFailure) {
  const fs::path locales = temp.path() / "locales";
  fs::create_directories(locales);
  ASSERT_NO_FATAL_FAILURE(use_german_locale(locales));
  const std::string slow_failure = R"([{"info": {"number": 3211, "message": "10 percent processed."}},
      {"doneinproc": {}}, {"sleep_ms": 1500},
      {"error": {"number": 3159, "class": 16, "message": "The tail of the log for the database has not been backed up."}},
      {"error": {"number": 3013, "class": 16, "message": "RESTORE DATABASE is terminating abnormally."}}])";
  testpeer::Peer peer(restore_scenario(server_folder, slow_failure, R"("logins": {"sa": "pw"}, )"));
  write_settings("server=" + peer.address() + "\nwindows_auth=false\nuser=sa\npassword=pw\n" +
                 "database=QuarterlyFinancialReportingDatabaseBackupArchive2024Consolidated\n");
  Program program(config, {backup.string()});
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
  ASSERT_FALSE(program.wait_for_window().empty());
  program.click(centre_of(app::AppState{}, n::RESTORE_BUTTON));
  ASSERT_TRUE(program.wait_for_log("Executing: RESTORE DATABASE")) << read_file(program.app_log());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  program.screenshot(shot("restore_running_long_target"));
  ASSERT_TRUE(program.wait_for_log("RESTORE FAILED: "));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  program.screenshot(shot("restore_failed_log_at_end"));
  EXPECT_TRUE(contains(without_stamps(program.app_log_lines()), "Copied 0.2 MB.")) << read_file(program.app_log());
  EXPECT_EQ(program.close_and_wait(), 0);
}

int lines_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The second press of a double click presses no button: "Done", which closes the editor with its
// first click, lies over "Restore" and starts no restore; a button under the pointer for both
// presses acts once. The server takes no connection, so each action ends at once and its button
// is ready again before the second press.
TEST_F(WindowTest, ADoubleClickActsOnlyOnce) {
  const struct {
    const char* name;
    bool windows_auth;
    bool editor_open;
    const char* button;
    const char* log_text;  // the line each action writes
    int actions;
  } cases[] = {
      {"Done over Restore, Windows authentication", true, true, n::DONE_BUTTON, "Starting restore workflow", 0},
      {"Done over Restore, SQL login", false, true, n::DONE_BUTTON, "Starting restore workflow", 0},
      {"Restore", true, false, n::RESTORE_BUTTON, "Starting restore workflow", 1},
      {"List", true, false, n::LIST_BUTTON, "Querying online databases", 1},
      {"Test Connection", false, true, n::TEST_CONNECTION_BUTTON, "Testing connection to", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string closed = "127.0.0.1:1";
    write_settings("server=" + closed + "\nwindows_auth=" + (c.windows_auth ? "true" : "false") +
                   "\nuser=sa\npassword=\ndatabase=\n");
    fs::remove_all(config / "OrvandellePelvarisco" / "app.log");
    Program program(config, {});
    ASSERT_FALSE(program.wait_for_window().empty());
    app::AppState state;
    state.server = closed;
    state.windows_auth = c.windows_auth;
    program.click(centre_of(state, n::BACKUP_PATH_INPUT));
    program.type(backup.string());  // a valid source and target: a restore would start
    if (c.editor_open) {
      program.click(centre_of(state, n::CHANGE_BUTTON));
      state.editing_connection = true;
    }
    QRect target = rect_of(state, c.button);
    if (c.button == std::string(n::DONE_BUTTON)) {
      app::AppState closed_editor = state;
      closed_editor.editing_connection = false;
      target = target.intersected(rect_of(closed_editor, n::RESTORE_BUTTON));
      ASSERT_FALSE(target.isEmpty()) << "\"Done\" lies over \"Restore\"";
    }
    const std::size_t lines_before = program.app_log_lines().size();
    program.double_click(target.center());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<std::string> log = program.app_log_lines();
    EXPECT_EQ(lines_containing(log, c.log_text), c.actions) << read_file(program.app_log());
    if (c.actions == 0) {
      EXPECT_EQ(log.size(), lines_before) << "the activity log holds no new line";
    }
    EXPECT_EQ(program.close_and_wait(), 0);
  }
}

// A double click on "..." opens one file dialog.
TEST_F(WindowTest, ADoubleClickOnBrowseOpensOneDialog) {
  write_settings("server=db1\nwindows_auth=true\n");
  Program program(config, {});
  ASSERT_FALSE(program.wait_for_window().empty());
  app::AppState state;
  state.server = "db1";
  program.double_click(centre_of(state, n::BROWSE_BUTTON));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string dialogs =
      run_command({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()), "--name",
                   "^Select SQL Server Backup or ZIP Archive$"})
          .output;
  EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), '\n'), 1) << dialogs;

  EXPECT_EQ(program.close_and_wait(), 0);
}

// The long names at scale factors 1 and 2, idle and while a restore runs: the file-information
// line and the server keep both of their lines whole (each drawn, nothing below them), and the
// activity log box shows its lower edge. The screenshots are there to be looked at.
TEST_F(WindowTest, LongNamesShowWholeLinesAtScaleOneAndTwo) {
  const std::string entry =
      "exports/quarterly/production-cluster-07/Production_Sales_Database_full_backup_2024-01-01_2300.bak";
  const std::string target(128, 'T');
  const fs::path archive = temp.path() / "Nightly.zip";
  {
    const fs::path inside = temp.path() / "zip" / entry;
    fs::create_directories(inside.parent_path());
    write_file(inside, std::string(262144, 'b'));
    ASSERT_EQ(run_command({"sh", "-c", "cd \"$0\" && zip -q -r \"$1\" exports", (temp.path() / "zip").string(),
                           archive.string()})
                  .status,
              0);
  }
  const std::string slow_restore = R"([{"info": {"number": 3211, "message": "10 percent processed."}},
      {"doneinproc": {}}, {"sleep_ms": 3000},
      {"info": {"number": 3014, "message": "RESTORE DATABASE successfully processed 42 pages."}}])";
  testpeer::Peer peer(restore_scenario(server_folder, slow_restore, R"("logins": {"sa": "pw"}, )"));
  // The peer's address in 253 characters: its port may carry leading zeros.
  const std::string port = std::to_string(peer.port());
  const std::string server = "127.0.0.1:" + std::string(253 - 10 - port.size(), '0') + port;

  app::AppState state;
  state.source_path = archive.string();
  state.source_info = "ZIP Archive (0.0 MB) -> Contains: '" + entry + "' (0.2 MB). Auto-extraction ready.";
  state.server = server;
  state.target_database = target;
  for (int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    write_settings("server=" + server + "\nwindows_auth=false\nuser=sa\npassword=pw\ndatabase=" + target + "\n");
    setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
    Program program(config, {archive.string()});
    unsetenv("QT_SCALE_FACTOR");
    ASSERT_FALSE(program.wait_for_window().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (bool restoring : {false, true}) {
      const std::string name =
          std::string("long_names_scale_") + std::to_string(scale) + (restoring ? "_restoring" : "");
      if (restoring) {
        program.click(centre_of(state, n::RESTORE_BUTTON) * scale);
        ASSERT_TRUE(program.wait_for_log("Executing: RESTORE DATABASE")) << read_file(program.app_log());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      }
      const QImage picture = program.screenshot(shot(name));
      ASSERT_EQ(picture.size(), QSize(520, 500) * scale);
      app::AppState shown = state;
      shown.restoring = restoring;
      for (const char* text : {n::SOURCE_INFO, n::SERVER_SUMMARY}) {
        SCOPED_TRACE(text);
        const QRect rect = rect_of(shown, text);
        const int line = ui::line_height(13);
        ASSERT_EQ(rect.height(), 2 * line) << "two lines";
        auto ink = [&](int top, int bottom) {
          int dark = 0;
          for (int y = top * scale; y < bottom * scale; ++y)
            for (int x = rect.left() * scale; x <= rect.right() * scale; ++x)
              dark += picture.valid(x, y) && picture.pixelColor(x, y).value() < 160;
          return dark;
        };
        EXPECT_GT(ink(rect.top(), rect.top() + line), 20 * scale) << name << ": the first line is drawn";
        EXPECT_GT(ink(rect.top() + line, rect.bottom() + 1), 20 * scale) << name << ": the second line is drawn";
      }
      const QRect box = rect_of(shown, "activity_log_box");
      EXPECT_LE(box.bottom(), 500 - 12);
      EXPECT_TRUE(close_colour(picture.pixelColor(box.center().x() * scale, box.bottom() * scale), ui::ACCENT_BLUE, 30))
          << name << ": the log box's lower edge shows";
    }
    program.close_and_wait();
  }
}

// The program's own files as something else than a small regular file: a folder, a device, a
// FIFO nobody writes into, a huge file. The window opens with the defaults, a logged action
// neither blocks nor crashes, and the program ends normally.
TEST_F(WindowTest, OwnFilesThatAreNotSmallRegularFilesLeaveTheDefaults) {
  const fs::path folder = config / "OrvandellePelvarisco";
  const fs::path settings = folder / "settings.ini";
  const fs::path log = folder / "app.log";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"app.log a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"app.log a folder", [&] { fs::create_directories(log); }},
  };
  for (const auto& odd : odd_files::cases(2 << 20, "server=far.example\n")) {
    cases.push_back({std::string("settings.ini ") + odd.name, [&settings, make = odd.make] { make(settings); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.make();
    Program program(config, {});
    ASSERT_FALSE(program.wait_for_window().empty());
    // The defaults: the editor shows the local server and Windows authentication.
    app::AppState defaults;
    program.click(centre_of(defaults, n::CHANGE_BUTTON));
    defaults.editing_connection = true;
    // "Test Connection" writes a line to app.log; the first line it writes opens the log file.
    program.click(centre_of(defaults, n::TEST_CONNECTION_BUTTON));
    if (fs::is_regular_file(log) || !fs::exists(log)) {
      EXPECT_TRUE(program.wait_for_log("Testing connection to '.'...")) << read_file(log);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(program.close_and_wait(), 0);
  }
}

// The lines of `text` in the test line's font at `width`, laid out by the toolkit, and how full
// the last one is (0 to 1).
std::pair<int, double> test_line_layout(const std::string& text, int width) {
  QTextLayout layout(QString::fromStdString(text), ui::font_of_size(12));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double last = 0;
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    last = line.naturalTextWidth() / width;
    ++lines;
  }
  layout.endLayout();
  return {lines, last};
}

// Runs of picture rows inside `area` that hold red text, each one drawn line.
int red_text_lines(const QImage& picture, const QRect& area) {
  int lines = 0;
  bool in_line = false;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    bool red = false;
    for (int x = area.left(); x <= area.right() && !red; ++x) {
      const QColor c = picture.pixelColor(x, y);
      red = c.red() > 150 && c.red() - c.green() > 60 && c.red() - c.blue() > 60;
    }
    if (red && !in_line) ++lines;
    in_line = red;
  }
  return lines;
}

// A failed login whose error needs 2 to 8 lines shows every one of them whole at scale factors 1
// and 2: the panel grows with it. The screenshots are there to be looked at.
TEST_F(WindowTest, TheTestLineShowsEveryLineOfALoginError) {
  const int width = 452;  // the panel's content
  struct Case {
    int lines;
    std::string user, server_name;
    double last_line = 0;
  };
  // A login name longer than a login record holds gives two lines; a login the server refuses
  // three and more, as the login name and then the server's name in its error grow. Each case takes
  // a text whose last line is short, so that it would fit one line less if it were laid out
  // wider than it is drawn, and of those the one with the longest last line, so that it breaks
  // alike at both scales.
  std::vector<Case> cases{{2, std::string(130, 'u'), "TESTSQL"}};
  std::string user = "sa", server_name = "TESTSQL";
  for (;;) {
    const std::string text = "X: SQL Server login handshake error: Token error: 'Login failed for user '" + user +
                             "'.' on server " + server_name +
                             " executing  on line 1 (code: 18456, state: 1, class: 14)";
    const auto [lines, last] = test_line_layout(text, width);
    if (lines > 8) break;
    const bool shorter_when_wider = test_line_layout(text, 480).first < lines;
    if (lines > cases.back().lines) cases.push_back({lines, {}, {}, -1});
    if (shorter_when_wider && last > cases.back().last_line) cases.back() = {lines, user, server_name, last};
    if (user.size() + 3 <= 128)
      user += " op";
    else if (server_name.size() + 3 <= 255)
      server_name += " sq";
    else
      break;
  }
  for (const auto& c : cases) ASSERT_FALSE(c.user.empty()) << c.lines << " lines";
  ASSERT_EQ(cases.back().lines, 8);
  for (int scale : {1, 2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", " + std::to_string(c.lines) + " lines");
      testpeer::Peer peer(R"({"logins": {"sa": "pw"}, "server_name": )" + testpeer::json_string(c.server_name) + "}");
      write_settings("server=" + peer.address() + "\nwindows_auth=false\nuser=" + c.user + "\npassword=\ndatabase=\n");
      fs::remove_all(config / "OrvandellePelvarisco" / "app.log");
      setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
      Program program(config, {});
      unsetenv("QT_SCALE_FACTOR");
      ASSERT_FALSE(program.wait_for_window().empty());
      app::AppState state;
      state.server = peer.address();
      state.windows_auth = false;
      state.user = c.user;
      program.click(centre_of(state, n::CHANGE_BUTTON) * scale);
      state.editing_connection = true;
      program.click(centre_of(state, n::TEST_CONNECTION_BUTTON) * scale);
      ASSERT_TRUE(program.wait_for_log("Connection test failed: ")) << read_file(program.app_log());
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const QImage picture =
          program.screenshot(shot("test_line_" + std::to_string(c.lines) + "_lines_scale_" + std::to_string(scale)));
      std::string error;
      for (const auto& line : without_stamps(program.app_log_lines()))
        if (line.starts_with("Connection test failed: ")) error = line.substr(24);
      EXPECT_EQ(test_line_layout("X: " + error, width).first, c.lines) << error;

      // Between the login row and the buttons, each line of the error is drawn, and nothing below.
      state.test_status = app::TestFailed{error};
      const QRect login = rect_of(state, n::LOGIN_ROW);
      const QRect button = rect_of(state, n::TEST_CONNECTION_BUTTON);
      const QRect panel = rect_of(state, n::CONNECTION_DIALOG);
      const QRect between(QPoint(panel.left() + 2, login.bottom() + 1), QPoint(panel.right() - 2, button.top() - 1));
      EXPECT_EQ(red_text_lines(picture, QRect(between.topLeft() * scale, between.size() * scale)), c.lines);
      EXPECT_EQ(red_text_lines(picture, QRect(QPoint(0, button.top() * scale), picture.rect().bottomRight())), 0);
      EXPECT_EQ(program.close_and_wait(), 0);
    }
  }
}

TEST(ProgramStart, WithoutADisplayItSaysSoAndExitsWithStatus1) {
  TempFolder temp;
  const struct {
    const char* name;
    std::vector<std::string> environment;
  } cases[] = {
      {"no display named", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"}},
      {"display that is not there", {"-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "DISPLAY=:987"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    argv.push_back("XDG_CONFIG_HOME=" + temp.path().string());
    argv.insert(argv.end(), {"sh", "-c", "\"$0\" 2>&1", ORV_PROGRAM_PATH});
    const CommandResult result = run_command(argv);
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.output;
    EXPECT_NE(result.output.find("Error: "), std::string::npos) << c.name << ": " << result.output;
  }
}

}  // namespace
