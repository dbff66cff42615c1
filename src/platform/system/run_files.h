// The files a restore run makes for its own use (the extracted backup and its folder, the staged
// copy): named in a registry of this process, so that a run that ends early still takes them
// along, and locked for the run's life, so that a later run tells what a killed run left behind
// from what a run still going needs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A file or folder this process made for a run and holds (locked, and named in the registry)
// until it is removed or released. Move-only; going out of scope releases without removing.
class HeldRunFile {
 public:
  HeldRunFile() = default;
  ~HeldRunFile() { release(); }
  HeldRunFile(HeldRunFile&& other) noexcept;
  HeldRunFile& operator=(HeldRunFile&& other) noexcept;
  HeldRunFile(const HeldRunFile&) = delete;
  HeldRunFile& operator=(const HeldRunFile&) = delete;

  // Deletes the file (or the empty folder) when its path still names it, then releases it.
  void remove();
  // Drops the lock and the registry entry; the file stays.
  void release();

 private:
  friend bool hold_run_file(int fd, const std::filesystem::path& path, HeldRunFile& held);
  int fd_ = -1;  // the locked descriptor
  int slot_ = -1;
  unsigned long long generation_ = 0;
  std::string path_;  // empty: nothing held
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool folder_ = false;
};

// Takes the lock on `fd`, a file or folder this process has just created at `path`, and names it
// in the registry. False when `path` no longer names that file once the lock is taken (another
// run took it for a leftover meanwhile and removed it): the caller starts again with a fresh
// name. A file system without locks only costs the lock: the file is held all the same.
bool hold_run_file(int fd, const std::filesystem::path& path, HeldRunFile& held);

// Removes every run file this process holds: files, then folders, each only while its path
// still names it. Async-signal-safe; the holders' later release or removal is harmless.
void remove_live_run_files();

// SIGTERM, SIGHUP and SIGINT (a logout, a kill, Ctrl+C), and exit(): the held run files are
// removed first, then the process ends as it would have. A signal already ignored stays
// ignored. Call once at start.
void remove_run_files_when_the_process_ends();

enum class RunFileKind { File, Folder };

// Removes from `folder` what earlier runs of this user left behind: entries whose name
// `named_as_ours` accepts, of the given kind (never a link), owned by this user and held by no
// run still going. A leftover folder goes with the files in it that belong to this user.
void remove_leftover_run_files(const std::filesystem::path& folder, RunFileKind kind,
                               bool (*named_as_ours)(std::string_view name));

}  // namespace platform
