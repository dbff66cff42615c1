#include "platform/system/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/file_descriptor.h"

namespace platform {
namespace {

// The registry is a fixed array, so that a signal handler can walk it without allocating or
// locking. Each slot's state word is its generation and its state: a holder's release or
// removal acts only on the generation it filled, never on a slot that a sweep emptied and
// another run filled again.
constexpr int SLOTS = 64;
constexpr std::size_t PATH_CAPACITY = 4096;
constexpr unsigned long long FREE = 0, BUSY = 1, READY = 2, STATE_BITS = 3;

struct Slot {
  std::atomic<unsigned long long> state{FREE};
  char path[PATH_CAPACITY];
  // Atomic, as a scan reads them without claiming the slot.
  std::atomic<dev_t> device;
  std::atomic<ino_t> inode;
  bool folder;
};
static_assert(std::atomic<unsigned long long>::is_always_lock_free && std::atomic<dev_t>::is_always_lock_free &&
              std::atomic<ino_t>::is_always_lock_free);

Slot registry[SLOTS];

unsigned long long word(unsigned long long generation, unsigned long long state) { return generation << 2 | state; }

// Async-signal-safe: lstat, unlink and rmdir only.
void remove_if_same(const char* path, dev_t device, ino_t inode, bool folder) {
  struct stat info {};
  if (::lstat(path, &info) != 0 || info.st_dev != device || info.st_ino != inode) return;
  if (folder) {
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
}

// Claims a READY slot of `generation` for removal; false when someone else has it already.
bool claim(int slot, unsigned long long generation) {
  unsigned long long expected = word(generation, READY);
  return registry[slot].state.compare_exchange_strong(expected, word(generation, BUSY));
}

void free_slot(int slot, unsigned long long generation) { registry[slot].state.store(word(generation + 1, FREE)); }

int enter(const std::string& path, dev_t device, ino_t inode, bool folder, unsigned long long& generation) {
  if (path.size() >= PATH_CAPACITY) return -1;
  for (int slot = 0; slot < SLOTS; ++slot) {
    unsigned long long state = registry[slot].state.load();
    if ((state & STATE_BITS) != FREE) continue;
    if (!registry[slot].state.compare_exchange_strong(state, word(state >> 2, BUSY))) continue;
    Slot& entry = registry[slot];
    std::memcpy(entry.path, path.c_str(), path.size() + 1);
    entry.device.store(device, std::memory_order_relaxed);
    entry.inode.store(inode, std::memory_order_relaxed);
    entry.folder = folder;
    generation = state >> 2;
    entry.state.store(word(generation, READY));
    return slot;
  }
  return -1;  // more files than any number of runs of one process makes: held by the lock alone
}

void on_ending_signal(int signal_number) {
  const int saved = errno;
  remove_live_run_files();
  errno = saved;
  // SA_RESETHAND has put the default action back: the signal ends the process as soon as this
  // handler returns, as it would have without it.
  ::raise(signal_number);
}

void remove_at_exit() { remove_live_run_files(); }

bool owned_of_kind(const struct stat& info, RunFileKind kind) {
  if (info.st_uid != ::geteuid()) return false;
  return kind == RunFileKind::Folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Only what this user put there: a leftover folder of ours holds the extracted backup, and
// nothing else belongs to us.
void remove_own_files_in(int folder) {
  for (const auto& name : names_in(folder)) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    ::unlinkat(folder, name.c_str(), 0);
  }
}

// Over NFS a lock is the process's, not the open file's: this process's own runs are told by the
// registry instead, and their files are never opened here (closing would drop their lock).
bool held_here(const struct stat& info) {
  for (const Slot& entry : registry) {
    if ((entry.state.load() & STATE_BITS) == READY && entry.device.load(std::memory_order_relaxed) == info.st_dev &&
        entry.inode.load(std::memory_order_relaxed) == info.st_ino) {
      return true;
    }
  }
  return false;
}

void remove_if_leftover(int folder, const std::string& name, RunFileKind kind) {
  // Looked at before it is opened: a device or a FIFO under our name is never opened at all.
  struct stat seen {};
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !owned_of_kind(seen, kind)) return;
  if (held_here(seen)) return;
  // A file is opened for writing, as an exclusive lock on a network file system requires.
  const int access = kind == RunFileKind::Folder ? O_RDONLY | O_DIRECTORY : O_RDWR;
  FileDescriptor opened(::openat(folder, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (opened.get() < 0) return;
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0 || !owned_of_kind(info, kind)) return;
  // Held by a run still going (or no lock to be had here, which proves nothing).
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) return;
  // The lock is ours, and stays ours while the name goes: the name must still be this file.
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != info.st_dev ||
      now.st_ino != info.st_ino) {
    return;
  }
  if (kind == RunFileKind::Folder) {
    remove_own_files_in(opened.get());
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

HeldRunFile::HeldRunFile(HeldRunFile&& other) noexcept { *this = std::move(other); }

HeldRunFile& HeldRunFile::operator=(HeldRunFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    slot_ = other.slot_;
    generation_ = other.generation_;
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    folder_ = other.folder_;
    other.fd_ = -1;
    other.slot_ = -1;
    other.path_.clear();
  }
  return *this;
}

void HeldRunFile::remove() {
  if (path_.empty()) return;
  // A sweep that got there first has removed it already.
  bool ours = slot_ < 0 || claim(slot_, generation_);
  if (ours) remove_if_same(path_.c_str(), device_, inode_, folder_);
  if (slot_ >= 0 && ours) {
    free_slot(slot_, generation_);
    slot_ = -1;
  }
  release();
}

void HeldRunFile::release() {
  if (slot_ >= 0) {
    unsigned long long expected = word(generation_, READY);
    registry[slot_].state.compare_exchange_strong(expected, word(generation_ + 1, FREE));
    slot_ = -1;
  }
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the last descriptor of the open file
  fd_ = -1;
  path_.clear();
}

bool hold_run_file(int fd, const std::filesystem::path& path, HeldRunFile& held) {
  held.release();
  FileDescriptor lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const int locked_fd = lock.get() >= 0 ? lock.get() : fd;
  if (lock.get() >= 0) {
    while (::flock(locked_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  struct stat info {};
  struct stat named {};
  if (::fstat(locked_fd, &info) != 0) return false;
  // Between the file's creation and the lock, another run may have taken it for a leftover.
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino) return false;

  held.path_ = path.string();
  held.device_ = info.st_dev;
  held.inode_ = info.st_ino;
  held.folder_ = S_ISDIR(info.st_mode);
  held.fd_ = lock.take();
  held.slot_ = enter(held.path_, held.device_, held.inode_, held.folder_, held.generation_);
  return true;
}

void remove_live_run_files() {
  // Files first, so that their folders are empty when their turn comes.
  for (bool folders : {false, true}) {
    for (int slot = 0; slot < SLOTS; ++slot) {
      unsigned long long state = registry[slot].state.load();
      // A slot's kind is written before it turns READY.
      if ((state & STATE_BITS) != READY || registry[slot].folder != folders) continue;
      const unsigned long long generation = state >> 2;
      if (!claim(slot, generation)) continue;
      const Slot& entry = registry[slot];
      remove_if_same(entry.path, entry.device.load(std::memory_order_relaxed),
                     entry.inode.load(std::memory_order_relaxed), entry.folder);
      free_slot(slot, generation);
    }
  }
}

void remove_run_files_when_the_process_ends() {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    // A second ending signal waits until the first one's removal is done.
    for (int other : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal_number, &action, nullptr);
  }
  // exit() from a library, such as the toolkit's when the display goes away at a logout.
  std::atexit(remove_at_exit);
}

void remove_leftover_run_files(const std::filesystem::path& folder, RunFileKind kind,
                               bool (*named_as_ours)(std::string_view name)) {
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.get() < 0) return;  // a folder the user may write into without listing it keeps its leftovers
  for (const auto& name : names_in(opened.get())) {
    if (named_as_ours(name)) remove_if_leftover(opened.get(), name, kind);
  }
}

}  // namespace platform
