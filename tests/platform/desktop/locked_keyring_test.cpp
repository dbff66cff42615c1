// The saved password against a keyring whose collection is locked and stays locked. Runs in a
// keyring session of its own (tests/support/with-own-keyring.sh): it locks that keyring, and
// with no display there the unlock prompt the program asks for is dismissed at once, as when a
// user cancels it.
#define SECRET_API_SUBJECT_TO_CHANGE  // secret_service_encode_dbus_secret, to unlock without a prompt
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/core/boot.h"
#include "app/core/settings.h"
#include "app/core/update.h"
#include "app_test_support.h"
#include "platform/desktop/keyring.h"

namespace {

using namespace apptest;

// Ends the process when a test is still running after the limit: a keyring call that waits for
// a prompt nobody answers fails the test instead of holding up the run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "still running after %lld s: a keyring call is waiting\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

class LockedKeyring : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    const char* password = std::getenv("ORV_OWN_KEYRING_PASSWORD");
    if (password == nullptr) GTEST_SKIP() << "needs tests/support/with-own-keyring.sh";
    keyring_password = password;
    GError* error = nullptr;
    service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  }
  void TearDown() override {
    if (collection != nullptr) g_object_unref(collection);
    if (service != nullptr) g_object_unref(service);
    AppTest::TearDown();
  }

  void lock() {
    GError* error = nullptr;
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_TRUE(collection_locked());
  }

  // With the keyring's own password, as the login does: no prompt.
  void unlock() {
    SecretValue* value = secret_value_new(keyring_password.c_str(), -1, "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(service, value);
    secret_value_unref(value);
    ASSERT_NE(secret, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
    ASSERT_FALSE(collection_locked());
  }

  bool collection_locked() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), "org.freedesktop.secrets",
        g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << error->message;
    if (reply == nullptr) return false;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    bool locked = g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return locked;
  }

  std::string saved_password_value() {
    for (const auto& line : lines_of(read_file(settings_path()))) {
      if (line.starts_with("password=")) return line.substr(9);
    }
    ADD_FAILURE() << "no password line";
    return {};
  }

  // The connection editor opened and closed with "Done", which saves.
  static void done(app::AppState& state) {
    state.editing_connection = false;
    (void)app::update(state, app::ToggleConnectionEditor{});
    (void)app::update(state, app::ToggleConnectionEditor{});
  }

  std::string keyring_password;
  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;
  Watchdog watchdog{std::chrono::seconds(30)};
};

TEST_F(LockedKeyring, TheSavedPasswordSurvivesASaveAndIsBackAfterUnlocking) {
  app::AppState first;
  first.server = "srv";
  first.windows_auth = false;
  first.password = "Secr3t!";
  app::save_settings(first);
  const std::string saved = saved_password_value();
  ASSERT_TRUE(saved.starts_with(app::PROTECTED_PASSWORD_MARKER)) << saved;
  const auto key = platform::load_settings_key();
  ASSERT_TRUE(key.has_value());

  lock();
  app::AppState state = app::boot(std::nullopt).state;
  EXPECT_TRUE(collection_locked()) << "the unlock prompt had no display to show on";
  EXPECT_EQ(state.password, "");  // not the protected value taken as the password
  EXPECT_EQ(state.server, "srv");
  done(state);
  EXPECT_EQ(read_file(settings_path()), "server=srv\nwindows_auth=false\nuser=sa\npassword=" + saved + "\ndatabase=\n");

  unlock();
  app::AppState later;
  app::load_settings(later);
  EXPECT_EQ(later.password, "Secr3t!");
  EXPECT_EQ(platform::load_settings_key(), key);
}

TEST_F(LockedKeyring, APasswordTypedWhileLockedTakesThePlaceOfTheKeptValue) {
  app::AppState first;
  first.password = "Secr3t!";
  app::save_settings(first);
  const auto key = platform::load_settings_key();
  ASSERT_TRUE(key.has_value());

  lock();
  app::AppState state = app::boot(std::nullopt).state;
  (void)app::update(state, app::PasswordChanged{"typed anew"});
  done(state);
  // It cannot be protected while the keyring stays locked, and is never written in clear.
  EXPECT_EQ(saved_password_value(), "");
  EXPECT_EQ(read_file(settings_path()).find("typed anew"), std::string::npos);

  unlock();
  EXPECT_EQ(platform::load_settings_key(), key);  // not replaced
}

}  // namespace
