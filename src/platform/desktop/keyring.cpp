#include "platform/desktop/keyring.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

constexpr const char* SCHEMA_NAME = "org.orvandelle.Pelvarisco.SettingsKey";
// An attribute name no other program uses: the keyring replaces an item when another program
// stores one with a subset of its attributes, so a common name such as "purpose" would let any
// program overwrite the key.
constexpr const char* KEY_ATTRIBUTE = "org.orvandelle.Pelvarisco.key";
// How keys were stored before; still read, so that their passwords keep opening.
constexpr const char* OLD_KEY_ATTRIBUTE = "purpose";
constexpr const char* PURPOSE = "settings-password";
constexpr const char* LABEL = "Orvandelle Pelvarisco settings key";

// The reserved members are named too: GCC warns about any member a designated initialiser leaves out.
constexpr SecretSchema schema_for(const char* attribute, SecretSchemaFlags flags) {
  return {.name = SCHEMA_NAME,
          .flags = flags,
          .attributes = {{.name = attribute, .type = SECRET_SCHEMA_ATTRIBUTE_STRING}},
          .reserved = 0,
          .reserved1 = nullptr,
          .reserved2 = nullptr,
          .reserved3 = nullptr,
          .reserved4 = nullptr,
          .reserved5 = nullptr,
          .reserved6 = nullptr,
          .reserved7 = nullptr};
}

// Stores and clears the key under the program's schema name.
constexpr SecretSchema KEY_SCHEMA = schema_for(KEY_ATTRIBUTE, SECRET_SCHEMA_NONE);
constexpr SecretSchema OLD_KEY_SCHEMA = schema_for(OLD_KEY_ATTRIBUTE, SECRET_SCHEMA_NONE);
// Searches by the attribute alone: a collection loaded locked from disk matches no schema name,
// so a search through the name would read a locked key as missing. What is found is judged by
// its schema name once unlocked.
constexpr SecretSchema KEY_SEARCH_SCHEMA = schema_for(KEY_ATTRIBUTE, SECRET_SCHEMA_DONT_MATCH_NAME);
constexpr SecretSchema OLD_KEY_SEARCH_SCHEMA = schema_for(OLD_KEY_ATTRIBUTE, SECRET_SCHEMA_DONT_MATCH_NAME);

bool of_this_program(SecretItem* item) {
  GHashTable* attributes = secret_item_get_attributes(item);
  if (attributes == nullptr) return false;
  const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"));
  const bool own = name != nullptr && std::strcmp(name, SCHEMA_NAME) == 0;
  g_hash_table_unref(attributes);
  return own;
}

std::string to_hex(const SettingsKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<SettingsKey> from_hex(const char* text) {
  if (text == nullptr || std::strlen(text) != 64) return std::nullopt;
  SettingsKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// Without a session bus, libsecret would start one through dbus-launch on an X display and
// block the window for a long time; no bus means no keyring.
bool session_bus_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info {};
  return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

void free_secret_item(gpointer item) { g_object_unref(item); }

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, free_secret_item); }
};

// Every item with the attribute; false when the keyring did not answer.
bool search(SecretService* service, const SecretSchema* schema, const char* attribute, ItemList& found) {
  GHashTable* attributes = secret_attributes_build(schema, attribute, PURPOSE, nullptr);
  GError* error = nullptr;
  g_list_free_full(found.items, free_secret_item);
  found.items = secret_service_search_sync(service, schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error == nullptr) return true;
  g_error_free(error);
  return false;
}

struct UnlockWait {
  bool finished = false;
  bool failed = false;
  bool daemon_gone = false;
  bool watch_released = false;
};

void on_unlocked(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<UnlockWait*>(data);
  GError* error = nullptr;
  secret_service_unlock_finish(SECRET_SERVICE(source), result, nullptr, &error);
  if (error != nullptr) {
    wait->failed = true;
    g_error_free(error);
  }
  wait->finished = true;
}

void on_daemon_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<UnlockWait*>(data)->daemon_gone = true;
}

void on_watch_released(gpointer data) { static_cast<UnlockWait*>(data)->watch_released = true; }

// Asks the keyring to unlock the items: the desktop shows its prompt, and this waits for the
// answer. libsecret waits for ever when the keyring daemon ends while its prompt is open, so the
// wait also ends when the daemon leaves the bus. False when the keyring did not answer.
bool unlock(SecretService* service, GList* items) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  // Asked of the bus: the proxy's own record of the owner lags behind a daemon that was restarted.
  GVariant* owner =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(proxy)),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owner == nullptr) return false;
  const gchar* daemon = nullptr;
  g_variant_get(owner, "(&s)", &daemon);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* wait = new UnlockWait;
  guint watch = g_bus_watch_name_on_connection(bus, daemon, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_daemon_vanished,
                                               wait, on_watch_released);
  g_variant_unref(owner);
  secret_service_unlock(service, items, nullptr, on_unlocked, wait);
  while (!wait->finished && !wait->daemon_gone) g_main_context_iteration(context, TRUE);
  g_bus_unwatch_name(watch);
  while (!wait->watch_released) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  const bool unlocked = wait->finished && !wait->failed;
  // An unlock that has not called back yet still refers to both; they are left to it.
  if (wait->finished) {
    delete wait;
    g_main_context_unref(context);
  }
  return unlocked;
}

// The key among the items with the attribute. A locked item is unlocked first, then looked up
// again: an unlocked item still shows the attributes it had while locked, the keyring's hashed
// ones, and only a new look shows what it holds. Only the program's own items are read. A key
// that stays locked or cannot be read is still there and must not read as missing, or a new key
// would replace it.
StoredSettingsKey find_key(SecretService* service, const SecretSchema* schema, const char* attribute) {
  using Status = StoredSettingsKey::Status;
  ItemList found;
  if (!search(service, schema, attribute, found)) return {Status::Unavailable};
  GList* locked = nullptr;
  for (GList* node = found.items; node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) locked = g_list_prepend(locked, node->data);
  }
  if (locked != nullptr) {
    const bool answered = unlock(service, locked);
    g_list_free(locked);
    if (!answered || !search(service, schema, attribute, found)) return {Status::Unavailable};
  }
  bool unavailable = false;
  for (GList* node = found.items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      unavailable = true;
      continue;
    }
    if (!of_this_program(item)) continue;
    SecretValue* value = nullptr;
    if (secret_item_load_secret_sync(item, nullptr, nullptr)) value = secret_item_get_secret(item);
    if (value == nullptr) {
      unavailable = true;
      continue;
    }
    std::optional<SettingsKey> key = from_hex(secret_value_get_text(value));
    secret_value_unref(value);
    if (key) {
      StoredSettingsKey result{Status::Found, *key};
      OPENSSL_cleanse(key->data(), key->size());
      return result;
    }
  }
  return {unavailable ? Status::Unavailable : Status::NoKey};
}

bool store_key(const SettingsKey& key) {
  std::string hex = to_hex(key);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(&KEY_SCHEMA, SECRET_COLLECTION_DEFAULT, LABEL, hex.c_str(), nullptr,
                                               &error, KEY_ATTRIBUTE, PURPOSE, nullptr);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return stored != FALSE;
}

}  // namespace

StoredSettingsKey read_settings_key() {
  using Status = StoredSettingsKey::Status;
  if (!session_bus_reachable()) return {Status::Unavailable};
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return {Status::Unavailable};
  }
  StoredSettingsKey result = find_key(service, &KEY_SEARCH_SCHEMA, KEY_ATTRIBUTE);
  if (result.status == Status::NoKey) {
    result = find_key(service, &OLD_KEY_SEARCH_SCHEMA, OLD_KEY_ATTRIBUTE);
    // Stored again under the attribute of its own, where no other program's item replaces it.
    if (result.status == Status::Found) (void)store_key(result.key);
  }
  g_object_unref(service);
  return result;
}

namespace {

std::optional<SettingsKey> found_key(StoredSettingsKey& stored) {
  if (stored.status != StoredSettingsKey::Status::Found) return std::nullopt;
  SettingsKey key = stored.key;
  OPENSSL_cleanse(stored.key.data(), stored.key.size());
  return key;
}

}  // namespace

std::optional<SettingsKey> load_settings_key() {
  StoredSettingsKey stored = read_settings_key();
  return found_key(stored);
}

bool store_settings_key(const SettingsKey& key) {
  if (!session_bus_reachable()) return false;
  return store_key(key);
}

std::optional<SettingsKey> load_or_create_settings_key() {
  StoredSettingsKey stored = read_settings_key();
  if (stored.status == StoredSettingsKey::Status::Unavailable) return std::nullopt;
  if (stored.status == StoredSettingsKey::Status::Found) return found_key(stored);
  SettingsKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  if (!store_settings_key(key)) return std::nullopt;
  // Another copy of the program may have stored its key at the same moment: use what the keyring kept.
  OPENSSL_cleanse(key.data(), key.size());
  return load_settings_key();
}

bool clear_settings_key() {
  if (!session_bus_reachable()) return false;
  const struct {
    const SecretSchema* schema;
    const char* attribute;
  } forms[] = {{&KEY_SCHEMA, KEY_ATTRIBUTE}, {&OLD_KEY_SCHEMA, OLD_KEY_ATTRIBUTE}};
  for (const auto& form : forms) {
    GError* error = nullptr;
    secret_password_clear_sync(form.schema, nullptr, &error, form.attribute, PURPOSE, nullptr);
    if (error != nullptr) {
      g_error_free(error);
      return false;
    }
  }
  return true;
}

}  // namespace platform
