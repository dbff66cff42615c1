// The files a restore run makes for its own use (the extraction folder and the extracted backup,
// the staged copy). Each is made private and held from its first instant: locked for the run's
// life, named in a registry of this process (so that an ending signal or exit still takes it
// along), and written into a record of the user's (so that the next run can tell what a killed
// run made and left behind from anything else that merely carries a similar name).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "common/result.h"

namespace platform {

enum class RunFileKind { File, Folder };

// A file or folder this process made for a run and holds until it is removed or released.
// Move-only; going out of scope releases without removing.
class HeldRunFile {
 public:
  HeldRunFile() = default;
  ~HeldRunFile() { release(); }
  HeldRunFile(HeldRunFile&& other) noexcept;
  HeldRunFile& operator=(HeldRunFile&& other) noexcept;
  HeldRunFile(const HeldRunFile&) = delete;
  HeldRunFile& operator=(const HeldRunFile&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The locked descriptor: a file open for reading and writing, a folder open for reading.
  int fd() const { return fd_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // Deletes the file (or the folder, when empty) while its path still names it, clears its
  // record and releases it.
  void remove();
  // Drops the lock and the registry entry; the file and its record stay, so that the next run
  // takes the file for what it is, a leftover.
  void release();

 private:
  friend common::Result<HeldRunFile, int> create_run_file(int folder_fd, const std::filesystem::path& path,
                                                          RunFileKind kind);
  void forget();
  int fd_ = -1;
  int slot_ = -1;
  unsigned long long generation_ = 0;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  RunFileKind kind_ = RunFileKind::File;
};

// Creates `path` (its last component inside the folder `folder_fd`, which the caller holds open)
// as a new file (0600) or folder (0700) of this run, whatever the umask, and holds it: nobody
// else can open it before it is locked, no ending signal is handled between its creation and
// its registration, and no step waits on a lock. Fails with the system's error number: EEXIST
// when the name is taken, or was lost to someone else before the file was held (a fresh name
// may do); anything made but not held is removed at once.
common::Result<HeldRunFile, int> create_run_file(int folder_fd, const std::filesystem::path& path, RunFileKind kind);

// Removes every run file this process holds: files, then folders, each only while its path
// still names it, with their records. Async-signal-safe; the holders' later release or removal
// is harmless.
void remove_live_run_files();

// SIGTERM, SIGHUP and SIGINT (a logout, a kill, Ctrl+C), and exit(): the held run files are
// removed first, then the process ends as it would have. A signal already ignored stays
// ignored. Call once at start.
void remove_run_files_when_the_process_ends();

// The process is about to end on its own (the window closed): removes the held run files, once
// no file is half made, and refuses new ones from now on.
void remove_run_files_before_ending();

// Removes what earlier runs of this user made and left behind (killed before their clean-up):
// only entries of the record that still name the very file or folder a run made, held by no run
// still going; a folder only when nothing but what the run put there is left in it. Stale
// entries of the record go too.
void remove_leftover_run_files();

// The folder of the record: $XDG_STATE_HOME/OrvandellePelvarisco/runs, else
// $HOME/.local/state/OrvandellePelvarisco/runs; empty when neither gives an absolute folder.
std::filesystem::path run_record_folder();

}  // namespace platform
