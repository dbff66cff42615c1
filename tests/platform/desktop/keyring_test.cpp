// Settings password protection against the real Secret Service keyring of the test session
// (tests/support/with-services.sh). These tests change the stored key, so CTest runs them
// one at a time.
#include "platform/desktop/keyring.h"

#include <openssl/rand.h>

#include "app/core/settings.h"
#include "app_test_support.h"
#include "platform/desktop/password_protection.h"

namespace {

using namespace apptest;

class ProtectedPassword : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs tests/support/with-services.sh";
    ASSERT_TRUE(platform::load_or_create_settings_key().has_value()) << "no Secret Service keyring";
  }

  std::string saved_password_value() {
    for (const auto& line : lines_of(read_file(settings_path()))) {
      if (line.starts_with("password=")) return line.substr(9);
    }
    ADD_FAILURE() << "no password line";
    return {};
  }

  app::AppState saved_and_loaded(const std::string& password) {
    app::AppState state;
    state.password = password;
    app::save_settings(state);
    app::AppState loaded;
    app::load_settings(loaded);
    return loaded;
  }
};

TEST_F(ProtectedPassword, RoundTripsAndNeverStoresTheClearText) {
  for (std::string password : {std::string("Secr3t!"), std::string("pä ss=wörd \t"), std::string(1000, 'x')}) {
    app::AppState loaded = saved_and_loaded(password);
    EXPECT_EQ(loaded.password, password);
    std::string value = saved_password_value();
    EXPECT_TRUE(value.starts_with(app::PROTECTED_PASSWORD_MARKER)) << value;
    EXPECT_EQ(read_file(settings_path()).find(password), std::string::npos);
  }
}

TEST_F(ProtectedPassword, TheSamePasswordIsProtectedDifferentlyEachTime) {
  app::AppState state;
  state.password = "same";
  app::save_settings(state);
  std::string first = saved_password_value();
  app::save_settings(state);
  EXPECT_NE(saved_password_value(), first);
}

TEST_F(ProtectedPassword, APlainPasswordIsUsedAndProtectedByTheNextSave) {
  write_file(settings_path(), "password=plain\n");
  app::AppState state;
  app::load_settings(state);
  EXPECT_EQ(state.password, "plain");
  EXPECT_EQ(read_file(settings_path()), "password=plain\n");  // loading never writes back
  app::save_settings(state);
  EXPECT_TRUE(saved_password_value().starts_with(app::PROTECTED_PASSWORD_MARKER));
  app::AppState again;
  app::load_settings(again);
  EXPECT_EQ(again.password, "plain");
}

TEST_F(ProtectedPassword, AValueOfAnotherUserOrADamagedOneIsTakenAsThePasswordItself) {
  app::AppState state;
  state.password = "Secr3t!";
  app::save_settings(state);
  std::string value = saved_password_value();

  // Damaged: one Base64 character changed.
  std::string damaged = value;
  damaged[app::PROTECTED_PASSWORD_MARKER.size() + 5] =
      damaged[app::PROTECTED_PASSWORD_MARKER.size() + 5] == 'A' ? 'B' : 'A';
  write_file(settings_path(), "password=" + damaged + "\n");
  app::AppState loaded;
  app::load_settings(loaded);
  EXPECT_EQ(loaded.password, damaged);

  // Truncated below the size of nonce and tag.
  std::string truncated = std::string(app::PROTECTED_PASSWORD_MARKER) + "AAAA";
  write_file(settings_path(), "password=" + truncated + "\n");
  app::load_settings(loaded);
  EXPECT_EQ(loaded.password, truncated);

  // Another user: the same file under a different keyring key.
  write_file(settings_path(), "password=" + value + "\n");
  auto original = platform::load_settings_key();
  ASSERT_TRUE(original.has_value());
  platform::SettingsKey other{};
  ASSERT_EQ(RAND_bytes(other.data(), static_cast<int>(other.size())), 1);
  ASSERT_TRUE(platform::store_settings_key(other));
  app::AppState foreign;
  app::load_settings(foreign);
  EXPECT_EQ(foreign.password, value);

  // Back with the right key it reads again; with no key at all it falls back once more.
  ASSERT_TRUE(platform::store_settings_key(*original));
  app::AppState own;
  app::load_settings(own);
  EXPECT_EQ(own.password, "Secr3t!");
  ASSERT_TRUE(platform::clear_settings_key());
  app::AppState keyless;
  app::load_settings(keyless);
  EXPECT_EQ(keyless.password, value);
}

TEST_F(ProtectedPassword, ASaveCreatesTheKeyOnceAndKeepsIt) {
  ASSERT_TRUE(platform::clear_settings_key());
  EXPECT_FALSE(platform::load_settings_key().has_value());
  app::AppState loaded = saved_and_loaded("first");
  EXPECT_EQ(loaded.password, "first");
  auto key = platform::load_settings_key();
  ASSERT_TRUE(key.has_value());
  saved_and_loaded("second");
  EXPECT_EQ(platform::load_settings_key(), key);
}

class NoKeyring : public AppTest {};

// A process of its own for each case: the bus connection is made once per process.
// Without any session bus the keyring is not asked at all: libsecret would autolaunch a bus on
// the X display and the keyring it activates there waits for a prompt, freezing the window.
TEST_F(NoKeyring, ThePasswordIsWrittenEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::optional<std::string> bus_address;
  } cases[] = {{"unreachable bus", "unix:path=/nonexistent/orv-no-bus"}, {"no bus at all", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (c.bus_address) {
            setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address->c_str(), 1);
          } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            // No bus socket here; the test display stays, where libsecret would autolaunch a bus.
            setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
          }
          app::AppState state;
          state.server = "srv";
          state.password = "Secr3t!";
          app::save_settings(state);
          bool written_empty =
              read_file(settings_path()) == "server=srv\nwindows_auth=true\nuser=sa\npassword=\ndatabase=\n";
          fs::remove_all(root);
          std::_Exit(written_empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A keyring out of reach is not a missing key: the saved value is neither taken as the password
// nor lost at the next save.
TEST_F(NoKeyring, ASavedPasswordIsKeptAsItIs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string saved = std::string(app::PROTECTED_PASSWORD_MARKER) + std::string(40, 'A');  // 30 bytes
  const std::string file = "server=srv\nwindows_auth=true\nuser=sa\npassword=" + saved + "\ndatabase=\n";
  write_file(settings_path(), file);
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orv-no-bus", 1);
        app::AppState state;
        app::load_settings(state);
        bool empty = state.password.empty();
        app::save_settings(state);
        bool kept = read_file(settings_path()) == file;
        fs::remove_all(root);
        std::_Exit(empty && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
