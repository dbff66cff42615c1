/*
 * Encrypts and decrypts the settings password with AES-256-GCM under the keyring's settings key.
 * The stored form is a 12-byte nonce, then the ciphertext, then a 16-byte tag. Protecting may
 * create and store a key; unprotecting only reads one. Every local copy of the key is wiped once
 * the guard holding it goes out of scope.
 */
#include "platform/desktop/password_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/desktop/keyring.h"

namespace platform {
namespace {

constexpr int NONCE_SIZE = 12;
constexpr int TAG_SIZE = 16;
// Binds the protected bytes to their use, so that they cannot stand in for another secret.
constexpr std::string_view ASSOCIATED_DATA = "OrvandellePelvarisco settings.ini password";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Wipes the key on every return path, including the early failures.
struct KeyGuard {
  SettingsKey key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::optional<std::string> protect_for_user(std::string_view secret) {
  auto loaded = load_or_create_settings_key();
  if (!loaded) return std::nullopt;
  KeyGuard guard{*loaded};
  // The optional's copy is wiped at once, so only the guard still holds the key.
  OPENSSL_cleanse(loaded->data(), loaded->size());

  // GCM ciphertext is as long as the plaintext, so a 10-byte secret yields 12 + 10 + 16 = 38 bytes
  // with the tag at the end.
  std::string out(NONCE_SIZE + secret.size() + TAG_SIZE, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, NONCE_SIZE) != 1) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  // An update with no output buffer feeds the associated data. The tag is written after the
  // ciphertext, at the secret's length past the nonce.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, guard.key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(ASSOCIATED_DATA),
                        static_cast<int>(ASSOCIATED_DATA.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + NONCE_SIZE, &length, bytes(secret), static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + NONCE_SIZE + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, nonce + NONCE_SIZE + secret.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> unprotect_for_user(std::string_view protected_bytes) {
  // Anything shorter than 28 bytes cannot hold a nonce and a tag.
  if (protected_bytes.size() < static_cast<std::size_t>(NONCE_SIZE + TAG_SIZE)) return std::nullopt;
  StoredSettingsKey stored = read_settings_key();
  // No key is created here, since a new key could not open what an earlier one protected.
  if (stored.status != StoredSettingsKey::Status::Found) return std::nullopt;
  KeyGuard guard{stored.key};
  OPENSSL_cleanse(stored.key.data(), stored.key.size());

  const unsigned char* nonce = bytes(protected_bytes);
  std::size_t cipher_size = protected_bytes.size() - NONCE_SIZE - TAG_SIZE;
  std::string secret(cipher_size, '\0');
  // Copied into a writable string, as the control call takes a non-const pointer.
  std::string tag(protected_bytes.substr(NONCE_SIZE + cipher_size));
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  auto* out = reinterpret_cast<unsigned char*>(secret.data());
  // The tag must be set before the final call, which checks it. That check fails on a wrong key,
  // altered bytes or different associated data.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, guard.key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(ASSOCIATED_DATA),
                              static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &length, nonce + NONCE_SIZE, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + length, &length) == 1;
  if (!ok) {
    // Wipes any plaintext already written before the tag check failed.
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::nullopt;
  }
  return secret;
}

}  // namespace platform
