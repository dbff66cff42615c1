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

const SecretSchema* settings_key_schema() {
  static const SecretSchema schema = {
      "org.orvandelle.Pelvarisco.SettingsKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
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

// nullopt: the keyring could not be asked; an inner nullopt: it holds no usable key.
std::optional<std::optional<SettingsKey>> lookup() {
  if (!session_bus_reachable()) return std::nullopt;
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(settings_key_schema(), nullptr, &error, "purpose", PURPOSE, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<SettingsKey> key = from_hex(stored);
  if (stored != nullptr) secret_password_free(stored);
  return key;
}

}  // namespace

std::optional<SettingsKey> load_settings_key() {
  auto found = lookup();
  if (!found) return std::nullopt;
  return *found;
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
  auto found = lookup();
  if (!found) return std::nullopt;
  if (*found) return *found;
  SettingsKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  if (!store_settings_key(key)) return std::nullopt;
  // Another copy of the program may have stored its key at the same moment: use what the keyring kept.
  auto kept = lookup();
  OPENSSL_cleanse(key.data(), key.size());
  if (!kept || !*kept) return std::nullopt;
  return *kept;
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
