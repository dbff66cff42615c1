// The saved password against a keyring whose collection is locked, either locked while running or
// loaded locked from disk at the start of a session, and against a session bus with no keyring at
// all. The keyring tests run in a keyring session of their own (tests/support/with-own-keyring.sh):
// they lock and restart that keyring. Without a display there the unlock prompt the program asks
// for is dismissed at once; with one, the desktop's prompter shows it and the test answers it as
// a user does.
#define SECRET_API_SUBJECT_TO_CHANGE  // secret_service_encode_dbus_secret, to unlock without a prompt
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/core/boot.h"
#include "app/core/settings.h"
#include "app/core/task_runner.h"
#include "app/core/update.h"
#include "keyring_test_support.h"
#include "platform/desktop/keyring.h"

namespace {

using namespace keyringtest;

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
    ASSERT_NO_FATAL_FAILURE(connect());
    if (collection_locked()) {
      ASSERT_NO_FATAL_FAILURE(unlock());
    }
  }
  void TearDown() override {
    disconnect();
    AppTest::TearDown();
  }

  void connect() {
    GError* error = nullptr;
    service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  }
  void disconnect() {
    if (collection != nullptr) g_object_unref(collection);
    if (service != nullptr) g_object_unref(service);
    collection = nullptr;
    service = nullptr;
  }

  enum class Locking { WhileRunning, FromDisk };

  void lock(Locking how) {
    if (how == Locking::FromDisk) {
      ASSERT_NO_FATAL_FAILURE(restart_locked_from_disk());
    } else {
      GError* error = nullptr;
      GList* objects = g_list_append(nullptr, collection);
      secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
      g_list_free(objects);
      ASSERT_EQ(error, nullptr) << error->message;
    }
    ASSERT_TRUE(collection_locked());
  }

  // Ends the keyring daemon and starts it again without its password, as a desktop that logs in
  // by itself does: the login keyring is loaded from disk, locked.
  // The process of the keyring daemon on this session's bus; 0 when none runs.
  pid_t keyring_daemon_pid() {
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

  void restart_locked_from_disk() {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    g_object_ref(bus);
    const pid_t pid = keyring_daemon_pid();
    ASSERT_GT(pid, 0);
    disconnect();
    // The program's own connection to the old daemon goes too, as at a new login.
    secret_service_disconnect();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto has_owner = [&] {
      GVariant* owned =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      gboolean result = FALSE;
      if (owned != nullptr) {
        g_variant_get(owned, "(b)", &result);
        g_variant_unref(owned);
      }
      return result != FALSE;
    };
    for (int i = 0; i < 100 && (has_owner() || ::kill(pid, 0) == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(has_owner()) << "the keyring daemon did not end";
    ASSERT_EQ(std::system("gnome-keyring-daemon --start --components=secrets </dev/null >/dev/null 2>&1"), 0);
    for (int i = 0; i < 100 && !has_owner(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_object_unref(bus);
    ASSERT_NO_FATAL_FAILURE(connect());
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

  std::string keyring_password;
  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;
  Watchdog watchdog{std::chrono::seconds(60)};
};

// Locked while running, or loaded locked from disk at the start of the session: the protected
// value is never taken as the password, no save loses it (also after a password typed while
// the keyring stays locked, which serves that session), and once unlocked it logs in again.
TEST_F(LockedKeyring, TheSavedPasswordSurvivesEveryWayOfBeingLocked) {
  const struct {
    const char* name;
    Locking how;
  } cases[] = {{"locked while running", Locking::WhileRunning}, {"loaded locked from disk", Locking::FromDisk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::AppState first;
    first.server = "srv";
    first.windows_auth = false;
    first.password = "Secr3t!";
    app::save_settings(first);
    const std::string file = read_file(settings_path());
    const std::string saved = saved_password_value(settings_path());
    ASSERT_TRUE(saved.starts_with(app::PROTECTED_PASSWORD_MARKER)) << saved;
    const auto key = platform::load_settings_key();
    ASSERT_TRUE(key.has_value());

    ASSERT_NO_FATAL_FAILURE(lock(c.how));
    app::AppState state = app::boot(std::nullopt).state;
    EXPECT_TRUE(collection_locked()) << "the unlock prompt had no display to show on";
    EXPECT_EQ(state.password, "");  // not the protected value taken as the password
    EXPECT_EQ(state.server, "srv");
    EXPECT_FALSE(connection_test_logs_in(state, saved)) << "the protected text was sent as the password";
    done(state);
    EXPECT_EQ(read_file(settings_path()), file);

    // A password typed while the keyring stays locked serves this session and is not saved.
    (void)app::update(state, app::PasswordChanged{"typed anew"});
    done(state);
    EXPECT_TRUE(collection_locked());
    EXPECT_EQ(read_file(settings_path()), file);
    EXPECT_TRUE(connection_test_logs_in(state, "typed anew"));

    ASSERT_NO_FATAL_FAILURE(unlock());
    app::AppState later = app::boot(std::nullopt).state;
    EXPECT_EQ(later.password, "Secr3t!");
    EXPECT_TRUE(connection_test_logs_in(later, "Secr3t!"));
    EXPECT_EQ(platform::load_settings_key(), key) << "the key was not replaced";

    // Unlocked by the time of the next save, the typed password is protected and saved.
    done(state);
    EXPECT_NE(saved_password_value(settings_path()), saved);
    app::AppState after_unlocking;
    app::load_settings(after_unlocking);
    EXPECT_EQ(after_unlocking.password, "typed anew");
  }
}

// The desktop's unlock prompt, shown by its prompter (which the keyring starts through the bus) on
// the session's display, answered as a user answers it: from a thread of its own, while the
// program waits for the answer.
class PromptAnswer {
 public:
  // `answer`: a shell command run once the prompt shows and has the keyboard focus.
  explicit PromptAnswer(const std::string& answer)
      : thread_([this, answer] {
          const std::string command =
              "window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Unlock Login Keyring$' | head -n1) && "
              "xdotool windowfocus --sync \"$window\" && sleep 0.3 && " +
              answer + " >/dev/null 2>&1";
          status_ = std::system(command.c_str());
        }) {}
  ~PromptAnswer() {
    if (thread_.joinable()) thread_.join();
  }
  // True when the prompt showed and was answered.
  bool answered() {
    if (thread_.joinable()) thread_.join();
    return status_ == 0;
  }

 private:
  int status_ = -1;
  std::thread thread_;
};

// A desktop that logs in by itself: the keyring is loaded locked from disk, and the program's
// start brings up the unlock prompt.
class KeyringPrompt : public LockedKeyring {
 protected:
  void SetUp() override {
    LockedKeyring::SetUp();
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs ORV_OWN_KEYRING_DISPLAY=1 with-own-keyring.sh";
  }

  // The program started with the keyring locked from disk, its prompt answered by `answer`.
  app::AppState start_answering(const std::string& answer_command) {
    EXPECT_NO_FATAL_FAILURE(restart_locked_from_disk());
    EXPECT_TRUE(collection_locked());
    PromptAnswer answer(answer_command);
    app::AppState state = app::boot(std::nullopt).state;
    EXPECT_TRUE(answer.answered()) << "no unlock prompt showed";
    return state;
  }
  std::string unlock_keys() const { return "xdotool type --delay 20 '" + keyring_password + "' && xdotool key Return"; }
  static constexpr const char* CANCEL_KEYS = "xdotool key Escape";

  // The settings of an earlier run, with a saved password, and the file's text.
  std::string saved_earlier(const std::string& password) {
    app::AppState first;
    first.server = "srv";
    first.windows_auth = false;
    first.password = password;
    app::save_settings(first);
    EXPECT_TRUE(saved_password_value(settings_path()).starts_with(app::PROTECTED_PASSWORD_MARKER));
    return read_file(settings_path());
  }
};

TEST_F(KeyringPrompt, AnsweredThePasswordLogsInAndDoneSavesItForTheNextStart) {
  saved_earlier("Secr3t!");
  const std::string saved = saved_password_value(settings_path());

  app::AppState state = start_answering(unlock_keys());
  EXPECT_FALSE(collection_locked());
  EXPECT_EQ(state.password, "Secr3t!");
  EXPECT_TRUE(connection_test_logs_in(state, "Secr3t!")) << "the saved password was not sent";
  done(state);
  EXPECT_EQ(saved_password_value(settings_path()).size(), saved.size()) << "not the password protected anew";

  app::AppState later = start_answering(unlock_keys());
  EXPECT_EQ(later.password, "Secr3t!");
  EXPECT_TRUE(connection_test_logs_in(later, "Secr3t!"));
}

TEST_F(KeyringPrompt, CancelledAnEmptyPasswordIsSentAndTheSavedValueStays) {
  const std::string file = saved_earlier("Secr3t!");

  app::AppState state = start_answering(CANCEL_KEYS);
  EXPECT_TRUE(collection_locked());
  EXPECT_EQ(state.password, "");
  EXPECT_TRUE(connection_test_logs_in(state, "")) << "not an empty password";
  done(state);
  EXPECT_EQ(read_file(settings_path()), file);

  ASSERT_NO_FATAL_FAILURE(unlock());
  app::AppState later = app::boot(std::nullopt).state;
  EXPECT_EQ(later.password, "Secr3t!");
}

// The keyring daemon ends while its prompt is open (it crashed, or the session is ending): the
// start goes on without the saved password, and the saved value stays.
TEST_F(KeyringPrompt, TheKeyringEndingWhileItsPromptIsOpenLeavesTheSavedValue) {
  const std::string file = saved_earlier("Secr3t!");
  ASSERT_NO_FATAL_FAILURE(restart_locked_from_disk());
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  PromptAnswer answer("kill " + std::to_string(daemon));
  app::AppState state = app::boot(std::nullopt).state;
  EXPECT_TRUE(answer.answered()) << "no unlock prompt showed";
  EXPECT_EQ(state.password, "");
  EXPECT_TRUE(connection_test_logs_in(state, "")) << "not an empty password";
  done(state);
  EXPECT_EQ(read_file(settings_path()), file);
}

// A session bus on which no keyring runs or can be started: what settings.ini holds stays there,
// and a typed password serves the session.
class NoKeyringDaemon : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (std::getenv("ORV_BUS_WITHOUT_KEYRING") == nullptr)
      GTEST_SKIP() << "needs a session bus without a keyring (tests/support/bus-without-keyring.conf)";
  }
};

TEST_F(NoKeyringDaemon, ATypedPasswordAndDoneLeaveTheStoredValue) {
  ASSERT_FALSE(platform::load_settings_key().has_value());
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"protected", std::string(app::PROTECTED_PASSWORD_MARKER) + std::string(40, 'A')},
      {"plain", "plain-pw"},
      {"none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "server=srv\nwindows_auth=false\nuser=sa\npassword=" + c.value + "\ndatabase=\n";
    write_file(settings_path(), file);
    app::AppState state = app::boot(std::nullopt).state;
    done(state);
    EXPECT_EQ(read_file(settings_path()), file);
    (void)app::update(state, app::PasswordChanged{"typed"});
    done(state);
    EXPECT_EQ(read_file(settings_path()), file);
    EXPECT_TRUE(connection_test_logs_in(state, "typed"));
  }
}

}  // namespace
