#include "app/core/settings.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "common/text.h"
#include "platform/desktop/app_data.h"
#include "platform/desktop/password_protection.h"
#include "platform/system/regular_file.h"
#include "platform/system/write_all.h"

namespace app {
namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += BASE64_ALPHABET[(v >> shift) & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, nothing else accepted.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Calls f(key, value) for every line of settings.ini's text that has an equals sign, in order.
template <class F>
void for_each_setting(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);  // a last line without a line feed keeps a final CR
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
    }
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    f(line.substr(0, equals), line.substr(equals + 1));
  }
}

// settings.ini's text when it can be read as load_settings reads it.
std::optional<std::string> settings_text(const std::filesystem::path& path) {
  auto content = platform::read_regular_file(path.string(), SETTINGS_FILE_MAX_SIZE);
  if (!content || !common::is_valid_utf8(*content)) return std::nullopt;
  return content;
}

// The password value that settings.ini holds now (the last line wins, as when loading); empty
// when there is none.
std::string stored_password_value(const std::filesystem::path& path) {
  std::string stored;
  if (auto text = settings_text(path)) {
    for_each_setting(*text, [&](std::string_view key, std::string_view value) {
      if (key == "password") stored = value;
    });
  }
  return stored;
}

// The password as written. When it cannot be protected (no keyring, or one that stays locked)
// the value already stored is written back, whatever it is: the typed password serves this
// session only, and the saved one is not lost.
std::string password_value(const AppState& state, const std::filesystem::path& path) {
  if (state.kept_password_value) return *state.kept_password_value;
  if (state.password.empty()) return {};
  auto protected_bytes = platform::protect_for_user(state.password);
  if (!protected_bytes) return stored_password_value(path);
  return std::string(PROTECTED_PASSWORD_MARKER) + base64_encode(*protected_bytes);
}

// The password of a settings value, into the state. A protected value that does not open here
// (the keyring locked or out of reach, the value damaged or protected under another key) is never
// the password: it is kept as it stands, to be written back by the next save, and opens again
// once its key does.
void apply_password_value(AppState& state, const std::string& value) {
  state.kept_password_value.reset();
  if (!value.starts_with(PROTECTED_PASSWORD_MARKER)) {
    state.password = value;
    return;
  }
  if (auto bytes = base64_decode(std::string_view(value).substr(PROTECTED_PASSWORD_MARKER.size()))) {
    auto password = platform::unprotect_for_user(*bytes);
    if (password) {
      if (common::is_valid_utf8(*password)) {
        state.password = std::move(password).value();
        return;
      }
      OPENSSL_cleanse(password->data(), password->size());
    }
  }
  state.password.clear();
  state.kept_password_value = value;
}

// The value with every character that ends a line for some reader written as a blank: LF,
// CR, VT, FF, FS, GS, RS, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR. A value can come from
// a ZIP entry's name or a paste; one with a line break would add settings of its own choosing.
std::string one_line(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85) {
      out += ' ';
      i += 1;
    } else if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      out += ' ';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> settings_file_path() {
  auto folder = platform::app_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "settings.ini";
}

void save_settings(const AppState& state) {
  auto path = settings_file_path();
  if (!path) return;
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);

  std::string text = "server=" + one_line(common::trim_white_space(state.server)) + "\n" +
                     "windows_auth=" + (state.windows_auth ? "true" : "false") + "\n" + "user=" + one_line(state.user) +
                     "\n" + "password=" + one_line(password_value(state, *path)) + "\n" +
                     "database=" + one_line(common::trim_white_space(state.target_database)) + "\n";

  // Nothing but a regular file is written: a FIFO at that name would block the window.
  int fd = platform::open_regular_file(path->string(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return;
  (void)platform::write_all(fd, text);
  ::close(fd);
}

void load_settings(AppState& state) {
  auto path = settings_file_path();
  if (!path) return;
  auto text = settings_text(*path);
  if (!text) return;
  for_each_setting(*text, [&](std::string_view key, std::string_view value) {
    if (key == "server") {
      std::string_view trimmed = common::trim_white_space(value);
      if (!trimmed.empty()) state.server = std::string(trimmed);
    } else if (key == "windows_auth") {
      state.windows_auth = common::trim_white_space(value) != "false";
    } else if (key == "user") {
      state.user = value;
    } else if (key == "password") {
      apply_password_value(state, std::string(value));
    } else if (key == "database") {
      state.target_database = std::string(common::trim_white_space(value));
    }
  });
}

}  // namespace app
