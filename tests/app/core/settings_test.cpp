/*
 * Tests for loading and saving the settings file through a fixture that writes a file text and
 * loads it into a fresh AppState. Because every load starts from a default-constructed state
 * (server ".", Windows auth on, user "sa"), each expectation shows only what the file changed.
 * ReadingRules runs a table of file texts through that helper. The other tests cover a missing
 * file or folder, the exact five-line layout a save writes, line breaks inside values being saved
 * as blanks, and saves aimed at something other than a regular file.
 */
#include "app/core/settings.h"

#include <fcntl.h>

#include "app_test_support.h"

namespace {

using namespace apptest;

class Settings : public AppTest {
 protected:
  // Writes the text to the settings path, then loads into a new state, so nothing from an earlier
  // case leaks into the next.
  app::AppState load(std::string_view file_text) {
    write_file(settings_path(), file_text);
    app::AppState state;
    app::load_settings(state);
    return state;
  }
};

// Expected result of one load; its member defaults equal the AppState defaults, so a case given as
// {} means the file changed nothing.
struct Loaded {
  std::string server = ".";
  bool windows_auth = true;
  std::string user = "sa";
  std::string password;
  std::string database;
};

// Worked example from the table: "server=a, b, empty, blanks" ends as "b" because a later
// duplicate replaces an earlier one unless the server is empty or blank, yet an empty database
// does replace. Likewise "windows_auth= false " turns auth off but "False" does not, so the value
// is trimmed and then matched by case.
TEST_F(Settings, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    Loaded expected;
  } cases[] = {
      {"all five keys",
       "server=srv\nwindows_auth=false\nuser=u\npassword=\ndatabase=db\n",
       {"srv", false, "u", "", "db"}},
      {"CRLF line ends",
       "server=srv\r\nwindows_auth=false\r\nuser=u\r\ndatabase=db\r\n",
       {"srv", false, "u", "", "db"}},
      {"last line without a line end keeps its CR", "user=u\r", {".", true, "u\r", "", ""}},
      {"byte-order mark hides the first key", "\xEF\xBB\xBFserver=srv\nuser=u\n", {".", true, "u", "", ""}},
      {"last duplicate wins, but an empty server never replaces one",
       "server=a\nserver=b\nserver=\nserver=   \nuser=x\nuser=y\n",
       {"b", true, "y", "", ""}},
      {"one invalid UTF-8 byte voids the whole file", "server=srv\nuser=\xFF\n", {}},
      {"a value keeps further equals signs", "password=a=b\n", {".", true, "sa", "a=b", ""}},
      {"windows_auth=False keeps it on", "windows_auth=False\n", {".", true, "sa", "", ""}},
      {"windows_auth= false  with blanks turns it off", "windows_auth= false \n", {".", false, "sa", "", ""}},
      {"an empty windows_auth keeps it on", "windows_auth=false\nwindows_auth=\n", {".", true, "sa", "", ""}},
      {"user= gives an empty login", "user=\n", {".", true, "", "", ""}},
      {"values are trimmed where they should be",
       "server=  srv  \nuser= u \ndatabase=  Sales  \n",
       {"srv", true, " u ", "", "Sales"}},
      {"an empty database replaces an earlier one", "database=x\ndatabase=\n", {".", true, "sa", "", ""}},
      {"section headers, comments and unknown keys are skipped",
       "[connection]\n# comment\n; other\nserver=srv\ncolour=blue\n",
       {"srv", true, "sa", "", ""}},
      {"blanks around the key or another case match nothing", "server = x\nServer=y\n USER=z\n", {}},
      {"a plain password is taken as it stands", "password= plain pass \n", {".", true, "sa", " plain pass ", ""}},
      {"a marked value that does not open is never the password",
       std::string("password=") + std::string(app::PROTECTED_PASSWORD_MARKER) + "not base64!\n",
       {".", true, "sa", "", ""}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output, since all cases share one test.
    SCOPED_TRACE(c.name);
    app::AppState state = load(c.text);
    EXPECT_EQ(state.server, c.expected.server);
    EXPECT_EQ(state.windows_auth, c.expected.windows_auth);
    EXPECT_EQ(state.user, c.expected.user);
    EXPECT_EQ(state.password, c.expected.password);
    EXPECT_EQ(state.target_database, c.expected.database);
  }
}

TEST_F(Settings, MissingFileOrFolderKeepsTheDefaultsAndCreatesNothing) {
  app::AppState state;
  app::load_settings(state);
  EXPECT_EQ(state.server, ".");
  EXPECT_EQ(state.user, "sa");
  EXPECT_TRUE(state.windows_auth);
  // A load must not create the app folder when the file is absent.
  EXPECT_FALSE(fs::exists(app_folder()));

  // With both variables unset there is no settings path at all, so save and load must both do
  // nothing and leave the defaults in place.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(app::settings_file_path().has_value());
  app::save_settings(state);  // nowhere to write: nothing happens
  app::load_settings(state);
  EXPECT_EQ(state.server, ".");
}

TEST_F(Settings, SaveWritesTheFiveLinesTrimmingServerAndTargetOnly) {
  app::AppState state;
  state.server = "  srv\\inst  ";
  state.windows_auth = false;
  state.user = " u ";
  state.target_database = "\t Sales ";
  app::save_settings(state);
  // Fixed order server, windows_auth, user, password, database; server and database are trimmed,
  // user keeps its blanks, and an empty password is written as an empty value.
  EXPECT_EQ(read_file(settings_path()), "server=srv\\inst\nwindows_auth=false\nuser= u \npassword=\ndatabase=Sales\n");

  // Rewritten whole: unknown lines are gone after the next save.
  write_file(settings_path(), "colour=blue\nserver=old\n");
  state.windows_auth = true;
  // A server of blanks is saved as "server=", which a load ignores, so the reload below gives the
  // default ".".
  state.server = "   ";
  app::save_settings(state);
  EXPECT_EQ(read_file(settings_path()), "server=\nwindows_auth=true\nuser= u \npassword=\ndatabase=Sales\n");
  app::AppState reloaded;
  app::load_settings(reloaded);
  EXPECT_EQ(reloaded.server, ".");  // a server of blanks comes back as the default
  EXPECT_EQ(reloaded.user, " u ");
  EXPECT_EQ(reloaded.target_database, "Sales");
}

// Lines as any reader may cut them: at LF, CR, VT, FF, FS, GS, RS, NEL, LS and PS.
std::vector<std::string> lines_for_any_reader(const std::string& text) {
  // Each break ends the current line, so two breaks in a row yield an empty line: "a\r\nb" gives
  // "a", "", "b". That is why a saved CR LF must not survive as a break.
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) width = 1;
    if (text.compare(i, 2, "\xC2\x85") == 0) width = 2;
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) width = 3;
    if (width == 0) {
      line += text[i];
      continue;
    }
    lines.push_back(line);
    line.clear();
    // Skips the remaining bytes of a two- or three-byte break.
    i += width - 1;
  }
  // A trailing break adds no empty last line, so a save ending in LF counts exactly five lines.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A value with a line break in it must not add lines (settings) of its own to the file.
TEST_F(Settings, EveryValueStaysOnItsOneLine) {
  const std::string breaks[] = {"\n",   "\r",   "\r\n",     "\v",           "\f",          "\x1C",
                                "\x1D", "\x1E", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  for (const auto& line_break : breaks) {
    SCOPED_TRACE(testing::PrintToString(line_break));
    app::AppState state;
    // Each value carries a break followed by text shaped like another key, which would become a
    // setting of its own if the break were kept.
    state.server = "srv" + line_break + "windows_auth=false";
    state.user = line_break + "u" + line_break + "server=attacker.example" + line_break;
    state.target_database = "Sales" + line_break + "user=mallory";
    app::save_settings(state);
    std::string text = read_file(settings_path());
    std::vector<std::string> lines = lines_for_any_reader(text);
    // Exactly five lines proves no break in any value reached the file.
    ASSERT_EQ(lines.size(), 5u) << text;
    // CR LF counts as two breaks and gives two blanks; every other break, including the multi-byte
    // ones, gives one.
    std::string blanks(line_break == "\r\n" ? 2 : 1, ' ');
    EXPECT_EQ(lines[0], "server=srv" + blanks + "windows_auth=false");
    EXPECT_EQ(lines[1], "windows_auth=true");
    EXPECT_EQ(lines[2], "user=" + blanks + "u" + blanks + "server=attacker.example" + blanks);
    EXPECT_EQ(lines[3], "password=");
    EXPECT_EQ(lines[4], "database=Sales" + blanks + "user=mallory");

    app::AppState reloaded;
    app::load_settings(reloaded);
    EXPECT_EQ(reloaded.server, "srv" + blanks + "windows_auth=false");
    // The windows_auth text now sits inside the server line, so the real setting keeps its default
    // of true.
    EXPECT_TRUE(reloaded.windows_auth);
    EXPECT_EQ(reloaded.user, blanks + "u" + blanks + "server=attacker.example" + blanks);
    EXPECT_EQ(reloaded.target_database, "Sales" + blanks + "user=mallory");
  }
}

// A save never blocks on what stands at the name and writes only into a regular file.
TEST_F(Settings, ASaveOverAnythingButARegularFileIsIgnored) {
  expect_writes_nothing_but_regular_files(settings_path(), [] {
    app::AppState state;
    state.server = "srv";
    app::save_settings(state);
  });
}

}  // namespace
