// Settings password protection against a real Secret Service keyring, in a keyring session of
// the tests' own (tests/support/with-own-keyring.sh): they change the stored key.
#include "platform/desktop/keyring.h"

#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "app/core/settings.h"
#include "keyring_test_support.h"
#include "platform/desktop/password_protection.h"

namespace {

using namespace keyringtest;

class ProtectedPassword : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs tests/support/with-services.sh";
    ASSERT_TRUE(platform::load_or_create_settings_key().has_value()) << "no Secret Service keyring";
  }

  std::string saved_password_value() { return keyringtest::saved_password_value(settings_path()); }

  static platform::SettingsKey random_key() {
    platform::SettingsKey key{};
    EXPECT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
    return key;
  }
  static std::string to_hex(const platform::SettingsKey& key) {
    std::string hex;
    for (auto b : key) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", b);
      hex += digits;
    }
    return hex;
  }

  // What another program does with the common attribute, through its own client.
  static bool store_as_another_program(const std::string& secret) {
    return std::system(
               ("printf %s " + secret + " | secret-tool store --label=other purpose settings-password").c_str()) == 0;
  }
  static std::string another_programs_secret() {
    std::string secret;
    if (FILE* out = popen("secret-tool lookup purpose settings-password", "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, out) != nullptr) secret += buffer;
      pclose(out);
    }
    return secret;
  }

  // The key as earlier versions stored it: the program's schema name and the common attribute.
  static bool store_the_earlier_way(const platform::SettingsKey& key) {
    SecretSchema schema{};
    schema.name = "org.orvandelle.Pelvarisco.SettingsKey";
    schema.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Orvandelle Pelvarisco settings key",
                                      to_hex(key).c_str(), nullptr, nullptr, "purpose", "settings-password",
                                      nullptr) != FALSE;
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

// A protected value that does not open here (damaged, or protected under another key) is never
// the password: it is kept as it stands, the login gets an empty password, a save writes the value
// back unchanged, and a typed password replaces it.
TEST_F(ProtectedPassword, AValueThatDoesNotOpenIsKeptAndNeverSent) {
  app::AppState first;
  first.password = "Secr3t!";
  app::save_settings(first);
  const std::string value = saved_password_value();
  std::string damaged = value;
  char& changed = damaged[app::PROTECTED_PASSWORD_MARKER.size() + 5];
  changed = changed == 'A' ? 'B' : 'A';
  const std::string marker(app::PROTECTED_PASSWORD_MARKER);
  const auto original = platform::load_settings_key();
  ASSERT_TRUE(original.has_value());

  const struct {
    const char* name;
    std::string value;
    bool other_key;
  } cases[] = {
      {"one Base64 character changed", damaged, false},
      {"shorter than a nonce and a tag", marker + "AAAA", false},
      {"not Base64", marker + "not base64!", false},
      {"protected under another key", value, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::store_settings_key(*original));
    const std::string file = "server=srv\nwindows_auth=false\nuser=sa\npassword=" + c.value + "\ndatabase=\n";
    write_file(settings_path(), file);
    if (c.other_key) {
      ASSERT_TRUE(platform::store_settings_key(random_key()));
    }
    app::AppState state;
    app::load_settings(state);
    EXPECT_EQ(state.password, "");
    EXPECT_TRUE(connection_test_logs_in(state, "")) << "the value was sent as the password";
    done(state);
    EXPECT_EQ(read_file(settings_path()), file);

    if (c.other_key) {
      // Its key back (a keyring restored from a backup), the value opens again.
      ASSERT_TRUE(platform::store_settings_key(*original));
      app::AppState restored;
      app::load_settings(restored);
      EXPECT_EQ(restored.password, "Secr3t!");
    }

    (void)app::update(state, app::PasswordChanged{"typed"});
    done(state);
    EXPECT_TRUE(saved_password_value().starts_with(app::PROTECTED_PASSWORD_MARKER));
    app::AppState typed;
    app::load_settings(typed);
    EXPECT_EQ(typed.password, "typed");
  }
}

// Another program that keeps a 64-hex-digit secret under the same common attribute, stored
// before the program makes its key and again after: its item is neither taken for the key nor
// replaces it, and is itself left as that program stored it.
TEST_F(ProtectedPassword, AnotherProgramsItemUnderTheSameAttributeIsNotTheKey) {
  ASSERT_TRUE(platform::clear_settings_key());
  const std::string before = to_hex(random_key()), after = to_hex(random_key());
  ASSERT_TRUE(store_as_another_program(before));
  EXPECT_EQ(saved_and_loaded("Secr3t!").password, "Secr3t!");
  const auto key = platform::load_settings_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(to_hex(*key), before) << "another program's secret taken as the key";

  ASSERT_TRUE(store_as_another_program(after));
  app::AppState later;
  app::load_settings(later);
  EXPECT_EQ(later.password, "Secr3t!");
  EXPECT_EQ(platform::load_settings_key(), key);
  EXPECT_EQ(another_programs_secret(), after);
}

// A key stored the way earlier versions stored it, under the common attribute, still opens what
// was protected with it, also once another program has stored an item under that attribute.
TEST_F(ProtectedPassword, AKeyStoredTheEarlierWayStillOpens) {
  ASSERT_TRUE(platform::clear_settings_key());
  const platform::SettingsKey earlier = random_key();
  ASSERT_TRUE(store_the_earlier_way(earlier));
  EXPECT_EQ(saved_and_loaded("Secr3t!").password, "Secr3t!");
  EXPECT_EQ(platform::load_settings_key(), earlier);

  ASSERT_TRUE(store_as_another_program(to_hex(random_key())));
  app::AppState later;
  app::load_settings(later);
  EXPECT_EQ(later.password, "Secr3t!");
  EXPECT_EQ(platform::load_settings_key(), earlier);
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
