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

SecretSchema schema_with(SecretSchemaFlags flags) {
  return {
      SCHEMA_NAME, flags,   {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,           nullptr, nullptr,
      nullptr,     nullptr, nullptr,
      nullptr,     nullptr};
}

// Stores and clears the key under the program's schema name.
const SecretSchema* settings_key_schema() {
  static const SecretSchema schema = schema_with(SECRET_SCHEMA_NONE);
  return &schema;
}

// Finds the key by its own attribute alone: a collection loaded locked from disk matches no
// schema name, so a search through the name reads a locked key as missing.
const SecretSchema* settings_key_search_schema() {
  static const SecretSchema schema = schema_with(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &schema;
}

// An unlocked item shows its schema name; one of another program that happens to use the same
// attribute is not the key.
bool of_another_schema(SecretItem* item) {
  GHashTable* attributes = secret_item_get_attributes(item);
  if (attributes == nullptr) return false;
  const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"));
  const bool other = name != nullptr && std::strcmp(name, SCHEMA_NAME) != 0;
  g_hash_table_unref(attributes);
  return other;
}

constexpr const char* PURPOSE = "settings-password";
constexpr const char* LABEL = "Orvandelle Pelvarisco settings key";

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
  GHashTable* attributes = secret_attributes_build(settings_key_search_schema(), "purpose", PURPOSE, nullptr);
  // Locked items are listed too, and the keyring is asked to unlock them: a key that stays
  // locked is still there and must not read as missing, or a new key would replace it.
  GList* items = secret_service_search_sync(
      service, settings_key_search_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error != nullptr) {
    g_error_free(error);
    g_list_free_full(items, free_secret_item);
    return {Status::Unavailable};
  }
  StoredSettingsKey result{Status::NoKey};
  bool locked = false;
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    if (of_another_schema(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    std::optional<SettingsKey> key = from_hex(secret_value_get_text(value));
    secret_value_unref(value);
    if (key) {
      result = {Status::Found, *key};
      OPENSSL_cleanse(key->data(), key->size());
      break;
    }
  }
  g_list_free_full(items, free_secret_item);
  if (result.status == Status::NoKey && locked) result.status = Status::Unavailable;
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
  std::string hex = to_hex(key);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(settings_key_schema(), SECRET_COLLECTION_DEFAULT, LABEL, hex.c_str(),
                                               nullptr, &error, "purpose", PURPOSE, nullptr);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return stored != FALSE;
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
  GError* error = nullptr;
  secret_password_clear_sync(settings_key_schema(), nullptr, &error, "purpose", PURPOSE, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace platform
