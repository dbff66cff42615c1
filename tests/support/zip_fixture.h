// Real ZIP archives for the tests, written with libzip, and small helpers for temporary
// folders and files. Damage is done to the archive bytes afterwards, as a broken tool would.
#pragma once

#include <sys/resource.h>
#include <zip.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace restore_test {

struct ZipEntrySpec {
  ZipEntrySpec(std::string name_, std::string data_, bool deflate_ = true, std::optional<std::string> password_ = {})
      : name(std::move(name_)), data(std::move(data_)), deflate(deflate_), password(std::move(password_)) {}
  std::string name;
  std::string data;
  bool deflate;
  std::optional<std::string> password;  // traditional PKWARE encryption
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    auto u = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, u, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (entry.password && zip_file_set_encryption(archive, u, ZIP_EM_TRAD_PKWARE, entry.password->c_str()) != 0) {
      throw std::runtime_error("zip_file_set_encryption failed");
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
inline std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Offsets of the local header and the central-directory record of the entry called `name`.
struct EntryOffsets {
  std::size_t local = 0;
  std::size_t central = 0;
};
inline EntryOffsets find_entry(const std::string& bytes, const std::string& name) {
  EntryOffsets found{std::string::npos, std::string::npos};
  for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
    std::uint32_t signature = le32(bytes, i);
    if (signature == 0x04034b50 && found.local == std::string::npos) {
      std::size_t length = le16(bytes, i + 26);
      if (bytes.compare(i + 30, length, name) == 0) found.local = i;
    } else if (signature == 0x02014b50) {
      std::size_t length = le16(bytes, i + 28);
      if (bytes.compare(i + 46, length, name) == 0) found.central = i;
    }
  }
  if (found.local == std::string::npos || found.central == std::string::npos) {
    throw std::runtime_error("entry not found in archive bytes");
  }
  return found;
}

// Flips the stored CRC-32 of one entry in both its local header and the central directory.
inline void break_crc(const std::filesystem::path& path, const std::string& name) {
  std::string bytes = read_file(path);
  EntryOffsets at = find_entry(bytes, name);
  bytes[at.local + 14] = static_cast<char>(bytes[at.local + 14] ^ 0x5a);
  bytes[at.central + 16] = static_cast<char>(bytes[at.central + 16] ^ 0x5a);
  write_file(path, bytes);
}

// Overwrites the start of an entry's compressed data with a reserved deflate block type.
inline void break_deflate_stream(const std::filesystem::path& path, const std::string& name) {
  std::string bytes = read_file(path);
  EntryOffsets at = find_entry(bytes, name);
  std::size_t data = at.local + 30 + le16(bytes, at.local + 26) + le16(bytes, at.local + 28);
  for (std::size_t i = 0; i < 4; ++i) bytes[data + i] = static_cast<char>(0xff);
  write_file(path, bytes);
}

// Deterministic, poorly compressible test data.
inline std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed = 12345) {
  std::string data(size, '\0');
  std::uint32_t state = seed;
  for (auto& c : data) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// A fresh folder removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "restore_test_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points the program's temporary folder ($TMPDIR) at a private folder for one test.
// An environment variable set for a scope; what was there comes back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedTemporaryFolder : public ScopedVariable {
 public:
  explicit ScopedTemporaryFolder(const std::filesystem::path& folder) : ScopedVariable("TMPDIR", folder.string()) {}
};

// The record of run files ($XDG_STATE_HOME) of a test's own, so that no other test's run takes
// this test's leftovers, or leaves some.
class ScopedStateFolder {
 public:
  ScopedStateFolder() : variable_("XDG_STATE_HOME", folder_.path().string()) {}
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  ScopedVariable variable_;
};

// Caps the size of every file this process writes, as a full disk would stop them. SIGXFSZ
// is ignored meanwhile, so an oversized write fails with EFBIG instead of ending the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

inline std::vector<std::filesystem::path> folder_contents(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) contents.push_back(entry.path());
  return contents;
}

}  // namespace restore_test
