/*
 * Checks how load_settings reads the key=value settings file into an AppState and how
 * save_settings writes it back. The fixture's load helper writes the given text to settings_path()
 * and then loads it into a fresh AppState, so every case starts from the defaults that Loaded
 * mirrors. A table test covers the parsing rules case by case. The other tests cover a missing
 * file or home folder, the exact text a save writes with its trimming, and a save whose target
 * cannot be written.
 */
#include "app/core/settings.h"

#include "app_test_support.h"

namespace {

using namespace apptest;

class Settings : public AppTest {
 protected:
  // Each call overwrites the whole file, so table cases never see one another, and the state it
  // loads into always starts from the defaults.
  app::AppState load(std::string_view file_text) {
    write_file(settings_path(), file_text);
    app::AppState state;
    app::load_settings(state);
    return state;
  }
};

// Expected values of one case. The field defaults equal a fresh AppState's (".", on, "sa", empty,
// empty), so a case written as {} expects the file to have changed nothing.
struct Loaded {
  std::string server = ".";
  bool windows_auth = true;
  std::string user = "sa";
  std::string password;
  std::string database;
};

TEST_F(Settings, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    Loaded expected;
  } cases[] = {
      {"all five keys", "server=srv\nwindows_auth=false\nuser=u\npassword=\ndatabase=db\n", {"srv", false, "u", "", "db"}},
      {"CRLF line ends", "server=srv\r\nwindows_auth=false\r\nuser=u\r\ndatabase=db\r\n", {"srv", false, "u", "", "db"}},
      {"last line without a line end keeps its CR", "user=u\r", {".", true, "u\r", "", ""}},
      {"byte-order mark hides the first key", "\xEF\xBB\xBFserver=srv\nuser=u\n", {".", true, "u", "", ""}},
      {"last duplicate wins, but an empty server never replaces one",
       "server=a\nserver=b\nserver=\nserver=   \nuser=x\nuser=y\n", {"b", true, "y", "", ""}},
      {"one invalid UTF-8 byte voids the whole file", "server=srv\nuser=\xFF\n", {}},
      {"a value keeps further equals signs", "password=a=b\n", {".", true, "sa", "a=b", ""}},
      {"windows_auth=False keeps it on", "windows_auth=False\n", {".", true, "sa", "", ""}},
      {"windows_auth= false  with blanks turns it off", "windows_auth= false \n", {".", false, "sa", "", ""}},
      {"an empty windows_auth keeps it on", "windows_auth=false\nwindows_auth=\n", {".", true, "sa", "", ""}},
      {"user= gives an empty login", "user=\n", {".", true, "", "", ""}},
      {"values are trimmed where they should be", "server=  srv  \nuser= u \ndatabase=  Sales  \n",
       {"srv", true, " u ", "", "Sales"}},
      {"an empty database replaces an earlier one", "database=x\ndatabase=\n", {".", true, "sa", "", ""}},
      {"section headers, comments and unknown keys are skipped",
       "[connection]\n# comment\n; other\nserver=srv\ncolour=blue\n", {"srv", true, "sa", "", ""}},
      {"blanks around the key or another case match nothing", "server = x\nServer=y\n USER=z\n", {}},
      {"a plain password is taken as it stands", "password= plain pass \n", {".", true, "sa", " plain pass ", ""}},
      {"a marked value that is not Base64 is taken as the password",
       std::string("password=") + std::string(app::PROTECTED_PASSWORD_MARKER) + "not base64!\n",
       {".", true, "sa", std::string(app::PROTECTED_PASSWORD_MARKER) + "not base64!", ""}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    // Every case runs inside one test, so the trace puts the case name on each failed expectation.
    SCOPED_TRACE(c.name);
    app::AppState state = load(c.text);
    EXPECT_EQ(state.server, c.expected.server);
    EXPECT_EQ(state.windows_auth, c.expected.windows_auth);
    EXPECT_EQ(state.user, c.expected.user);
    EXPECT_EQ(state.password, c.expected.password);
    EXPECT_EQ(state.target_database, c.expected.database);
  }
}

// The fixture provides no settings file, and the folder check shows that loading alone never
// creates the app folder.
TEST_F(Settings, MissingFileOrFolderKeepsTheDefaultsAndCreatesNothing) {
  app::AppState state;
  app::load_settings(state);
  EXPECT_EQ(state.server, ".");
  EXPECT_EQ(state.user, "sa");
  EXPECT_TRUE(state.windows_auth);
  EXPECT_FALSE(fs::exists(app_folder()));

  // With both variables unset no settings path can be built, so settings_file_path returns no
  // value and save and load must return without effect.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(app::settings_file_path().has_value());
  app::save_settings(state);  // nowhere to write: nothing happens
  app::load_settings(state);
  EXPECT_EQ(state.server, ".");
}

// Only server and target database are trimmed on save; the user keeps its blanks. The expected
// text also fixes the key order: server, windows_auth, user, password, database.
TEST_F(Settings, SaveWritesTheFiveLinesTrimmingServerAndTargetOnly) {
  app::AppState state;
  state.server = "  srv\\inst  ";
  state.windows_auth = false;
  state.user = " u ";
  state.target_database = "\t Sales ";
  app::save_settings(state);
  EXPECT_EQ(read_file(settings_path()),
            "server=srv\\inst\nwindows_auth=false\nuser= u \npassword=\ndatabase=Sales\n");

  // Rewritten whole: unknown lines are gone after the next save.
  write_file(settings_path(), "colour=blue\nserver=old\n");
  state.windows_auth = true;
  // A server of blanks is written as an empty value, and load skips an empty server, so the reload
  // below gets the default "." back while " u " round-trips untrimmed.
  state.server = "   ";
  app::save_settings(state);
  EXPECT_EQ(read_file(settings_path()), "server=\nwindows_auth=true\nuser= u \npassword=\ndatabase=Sales\n");
  app::AppState reloaded;
  app::load_settings(reloaded);
  EXPECT_EQ(reloaded.server, ".");  // a server of blanks comes back as the default
  EXPECT_EQ(reloaded.user, " u ");
  EXPECT_EQ(reloaded.target_database, "Sales");
}

TEST_F(Settings, AnUnwritableFileIsIgnored) {
  fs::create_directories(settings_path());  // a folder in the way
  app::AppState state;
  // The write fails against the directory; the test only requires that save returns and leaves the
  // directory as it was.
  app::save_settings(state);
  EXPECT_TRUE(fs::is_directory(settings_path()));
}

}  // namespace
