#include "platform/system/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/environment.h"
#include "platform/system/file_access.h"
#include "platform/system/file_descriptor.h"
#include "platform/system/random_name.h"
#include "platform/system/same_file.h"
#include "platform/system/write_all.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// ---- the registry -------------------------------------------------------------------------------
// A fixed array, so that a signal handler can walk it without allocating or locking. Each slot's
// state word holds its generation, its kind and its state: a holder's release or removal acts
// only on the generation it filled, never on a slot that an ending emptied and another run filled
// again, and a scan knows a slot's kind without reading anything the word does not guard.
constexpr int SLOTS = 64;
constexpr std::size_t PATH_CAPACITY = PATH_MAX;
constexpr unsigned long long FREE = 0, BUSY = 1, READY = 2, ENDING = 3, STATE_BITS = 3, FOLDER_BIT = 4;
constexpr int GENERATION_SHIFT = 3;

struct Slot {
  std::atomic<unsigned long long> state{FREE};
  char path[PATH_CAPACITY];
  char record[PATH_CAPACITY];  // its entry in the record, or empty
  // Atomic, as a scan for held files reads them without claiming the slot.
  std::atomic<dev_t> device;
  std::atomic<ino_t> inode;
};
static_assert(std::atomic<unsigned long long>::is_always_lock_free && std::atomic<dev_t>::is_always_lock_free &&
              std::atomic<ino_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

Slot registry[SLOTS];

unsigned long long word(unsigned long long generation, bool folder, unsigned long long state) {
  return generation << GENERATION_SHIFT | (folder ? FOLDER_BIT : 0) | state;
}
unsigned long long generation_of(unsigned long long state) { return state >> GENERATION_SHIFT; }
bool is_folder(unsigned long long state) { return (state & FOLDER_BIT) != 0; }

// Claims a READY slot of `generation` for removal; false when someone else has it already.
bool claim(int slot, unsigned long long generation, bool folder) {
  unsigned long long expected = word(generation, folder, READY);
  return registry[slot].state.compare_exchange_strong(expected, word(generation, folder, BUSY));
}

void free_slot(int slot, unsigned long long generation) {
  registry[slot].state.store(word(generation + 1, false, FREE));
}

int enter(const std::string& path, const std::string& record, dev_t device, ino_t inode, bool folder,
          unsigned long long& generation) {
  if (path.size() >= PATH_CAPACITY || record.size() >= PATH_CAPACITY) return -1;
  for (int slot = 0; slot < SLOTS; ++slot) {
    unsigned long long state = registry[slot].state.load();
    if ((state & STATE_BITS) != FREE) continue;
    if (!registry[slot].state.compare_exchange_strong(state, word(generation_of(state), folder, BUSY))) continue;
    Slot& entry = registry[slot];
    std::memcpy(entry.path, path.c_str(), path.size() + 1);
    std::memcpy(entry.record, record.c_str(), record.size() + 1);
    entry.device.store(device, std::memory_order_relaxed);
    entry.inode.store(inode, std::memory_order_relaxed);
    generation = generation_of(state);
    entry.state.store(word(generation, folder, READY));
    return slot;
  }
  return -1;
}

// Async-signal-safe: lstat, unlink and rmdir only.
void remove_entry_of(int slot, bool folder) {
  const Slot& entry = registry[slot];
  if (names_file(entry.path, entry.device.load(std::memory_order_relaxed),
                 entry.inode.load(std::memory_order_relaxed))) {
    if (folder) {
      ::rmdir(entry.path);
    } else {
      ::unlink(entry.path);
    }
  }
  if (entry.record[0] != '\0') ::unlink(entry.record);
}

// Over NFS a lock is the process's, not the open file's: this process's own runs are told by the
// registry instead, and their files are never opened by a sweep here (closing would drop the lock).
bool held_here(const struct stat& info) {
  for (const Slot& entry : registry) {
    if ((entry.state.load() & STATE_BITS) == READY && entry.device.load(std::memory_order_relaxed) == info.st_dev &&
        entry.inode.load(std::memory_order_relaxed) == info.st_ino) {
      return true;
    }
  }
  return false;
}

// ---- ending while files are being made ----------------------------------------------------------
// An ending (a signal, or the process ending on its own) never removes the held files while a
// thread is between making a file and registering it, or between claiming a file and removing it:
// the last thread to leave such a change completes the ending instead. `changing` counts the
// threads inside one; `ending` is 0, the ending signal, or -1 for an ending without one.
std::atomic<int> changing{0};
std::atomic<int> ending{0};

void complete_ending() {
  remove_live_run_files();
  const int signal_number = ending.load();
  if (signal_number > 0) {
    // The process dies by the signal, as it would have without the handler.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    ::raise(signal_number);
  }
}

void leave_change() {
  if (changing.fetch_sub(1) == 1 && ending.load() != 0) complete_ending();
}

class Change {
 public:
  Change() {
    changing.fetch_add(1);
    if (ending.load() != 0) {
      leave_change();
      open_ = false;
    }
  }
  ~Change() {
    if (open_) leave_change();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // False once the process is ending: nothing is made or removed any more but by the ending.
  bool open() const { return open_; }

 private:
  bool open_ = true;
};

void on_ending_signal(int signal_number) {
  const int saved = errno;
  int none = 0;
  ending.compare_exchange_strong(none, signal_number);
  if (changing.load() == 0) complete_ending();
  errno = saved;
}

void remove_at_exit() { remove_run_files_before_ending(); }

// ---- the record -----------------------------------------------------------------------------------
// One small file per run file, named by a random part, in a folder of the user's alone: the
// run file's kind, device, inode and path. Written before the run file gets any content, removed
// with it.
constexpr std::string_view RECORD_HEADER = "orvandelle-run-file 1";
constexpr std::size_t RECORD_SIZE_LIMIT = PATH_CAPACITY + 128;

bool is_record_name(std::string_view name) {
  return name.size() == RANDOM_NAME_SIZE && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Our own folders along the way are made for the user alone, whatever the umask.
bool make_private_folders(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  if (!folder.has_relative_path() || !make_private_folders(folder.parent_path())) return false;
  if (::mkdir(folder.c_str(), S_IRWXU) != 0) return errno == EEXIST;
  return ::chmod(folder.c_str(), S_IRWXU) == 0;
}

// The record's folder, open; -1 when there is none, or it is not the user's alone to write.
int open_record_folder(const fs::path& folder, bool create) {
  if (folder.empty()) return -1;
  if (create && !make_private_folders(folder)) return -1;
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0 || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return -1;
  }
  return opened.take();
}

// The path of the new entry, or empty when none could be written: the run goes on all the same,
// only a kill would then leave the file for good.
std::string write_record(const std::string& path, RunFileKind kind, dev_t device, ino_t inode) {
  const fs::path folder_path = run_record_folder();
  FileDescriptor folder(open_record_folder(folder_path, true));
  if (folder.get() < 0) return {};
  // Written under a name no sweep reads, then given its own: a sweep of another instance never
  // finds an entry half written and takes it for a damaged one.
  const std::string name = random_name_part();
  const std::string part = "." + name;
  FileDescriptor entry(
      ::openat(folder.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (entry.get() < 0) return {};
  const std::string text = std::string(RECORD_HEADER) + (kind == RunFileKind::Folder ? " folder " : " file ") +
                           std::to_string(device) + " " + std::to_string(inode) + "\n" + path;
  if (::fchmod(entry.get(), S_IRUSR | S_IWUSR) != 0 || !write_all(entry.get(), text) || entry.close_now() != 0 ||
      ::renameat(folder.get(), part.c_str(), folder.get(), name.c_str()) != 0) {
    ::unlinkat(folder.get(), part.c_str(), 0);
    return {};
  }
  return (folder_path / name).string();
}

struct Record {
  std::string name;  // of the entry
  RunFileKind kind;
  dev_t device;
  ino_t inode;
  std::string path;
};

template <class Number>
bool take_number(std::string_view& text, Number& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// A record entry as a run writes it; anything else is no entry.
std::optional<Record> read_record(int folder, const std::string& name) {
  FileDescriptor entry(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (entry.get() < 0 || ::fstat(entry.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size <= 0 || static_cast<std::size_t>(info.st_size) > RECORD_SIZE_LIMIT) {
    return std::nullopt;
  }
  std::string text(RECORD_SIZE_LIMIT + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    ssize_t got = ::read(entry.get(), text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (size == text.size()) return std::nullopt;
  }
  std::string_view rest(text.data(), size);
  Record record{name, RunFileKind::File, 0, 0, {}};
  if (!rest.starts_with(RECORD_HEADER)) return std::nullopt;
  rest.remove_prefix(RECORD_HEADER.size());
  if (rest.starts_with(" file ")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with(" folder ")) {
    record.kind = RunFileKind::Folder;
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  if (!take_number(rest, record.device) || !rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  if (!take_number(rest, record.inode) || !rest.starts_with('\n')) return std::nullopt;
  rest.remove_prefix(1);
  if (!rest.starts_with('/') || rest.size() >= PATH_CAPACITY || rest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  record.path = std::string(rest);
  return record;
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

bool owned_of_kind(const struct stat& info, RunFileKind kind) {
  if (info.st_uid != ::geteuid()) return false;
  return kind == RunFileKind::Folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

enum class Leftover {
  Removed,
  Stale,  // the path no longer names what the run made (or more than it): the entry goes
  Kept,   // held by a run going on, or out of reach for now: the entry stays
};

Leftover remove_if_left_over(const Record& record) {
  const fs::path path(record.path);
  const std::string name = path.filename().string();
  FileDescriptor parent(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return errno == ENOENT || errno == ENOTDIR ? Leftover::Stale : Leftover::Kept;
  struct stat seen {};
  if (!names_file(parent.get(), name.c_str(), record.device, record.inode, &seen)) {
    const bool known = seen.st_ino != 0 || errno == ENOENT || errno == ENOTDIR;
    return known ? Leftover::Stale : Leftover::Kept;
  }
  if (!owned_of_kind(seen, record.kind)) return Leftover::Stale;
  if (held_here(seen)) return Leftover::Kept;
  // A file is opened for writing, as an exclusive lock on a network file system requires.
  const int access = record.kind == RunFileKind::Folder ? O_RDONLY | O_DIRECTORY : O_RDWR;
  FileDescriptor opened(::openat(parent.get(), name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0) return Leftover::Kept;
  if (info.st_dev != record.device || info.st_ino != record.inode) return Leftover::Stale;
  // Held by a run still going (or no lock to be had here, which proves nothing).
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) return Leftover::Kept;
  // The lock is ours, and stays ours while the name goes: the name must still be this file.
  if (!names_file(parent.get(), name.c_str(), record.device, record.inode)) return Leftover::Stale;
  if (record.kind == RunFileKind::File) {
    return ::unlinkat(parent.get(), name.c_str(), 0) == 0 ? Leftover::Removed : Leftover::Kept;
  }
  // Only an empty folder goes: what is left in it was not put there by the run (its own file has
  // an entry of its own, taken first), and a file system mounted on it is never entered.
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 ? Leftover::Removed : Leftover::Stale;
}

}  // namespace

// ---- HeldRunFile --------------------------------------------------------------------------------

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
    kind_ = other.kind_;
    other.fd_ = -1;
    other.slot_ = -1;
    other.path_.clear();
  }
  return *this;
}

void HeldRunFile::remove() {
  if (!held()) return;
  {
    Change change;
    // Refused when the process is ending: the ending removes it, and the slot is left to it.
    if (!change.open()) {
      forget();
      return;
    }
    const bool folder = kind_ == RunFileKind::Folder;
    if (claim(slot_, generation_, folder)) {
      remove_entry_of(slot_, folder);
      free_slot(slot_, generation_);
    }
    slot_ = -1;
  }
  release();
}

void HeldRunFile::release() {
  if (!held()) return;
  Change change;
  if (change.open()) {
    unsigned long long expected = word(generation_, kind_ == RunFileKind::Folder, READY);
    if (slot_ >= 0) registry[slot_].state.compare_exchange_strong(expected, word(generation_ + 1, false, FREE));
  }
  forget();
}

void HeldRunFile::forget() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the last descriptor of the open file
  fd_ = -1;
  slot_ = -1;
  path_.clear();
}

common::Result<HeldRunFile, int> create_run_file(int folder_fd, const fs::path& path, RunFileKind kind) {
  // The path is how the server, an ending and the next run find it: a name it cannot be used
  // under is not made at all.
  if (path.native().size() >= PATH_CAPACITY) return common::fail_with(ENAMETOOLONG);
  const std::string name = path.filename().string();
  const bool folder = kind == RunFileKind::Folder;
  Change change;
  if (!change.open()) return common::fail_with(ECANCELED);

  // Made but not held: removed while the name still stands for it. `seen` is absent where the
  // new folder could not even be looked at: an empty folder is all it can be, and in a folder
  // only its owner may rename in (the temporary folder's sticky bit), it is ours.
  auto remove_made = [&](const struct stat* seen) {
    if (seen == nullptr || names_file(folder_fd, name.c_str(), seen->st_dev, seen->st_ino)) {
      ::unlinkat(folder_fd, name.c_str(), folder ? AT_REMOVEDIR : 0);
    }
  };
  FileDescriptor made;
  struct stat info {};
  if (folder) {
    if (::mkdirat(folder_fd, name.c_str(), S_IRWXU) != 0) return common::fail_with(errno);
    // The umask may have left it unreadable to its owner: private first, through a descriptor
    // that needs no rights, then opened for reading so that it can be locked.
    FileDescriptor at(::openat(folder_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat first {};
    if (at.get() < 0 || ::fstat(at.get(), &first) != 0 || make_private(at.get()) != 0) {
      const int error = errno;
      remove_made(nullptr);
      return common::fail_with(error == ENOENT ? EEXIST : error);
    }
    made = FileDescriptor(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0 || ::fstat(made.get(), &info) != 0) {
      const int error = errno;
      remove_made(&first);
      return common::fail_with(error == ENOENT ? EEXIST : error);
    }
    if (info.st_dev != first.st_dev || info.st_ino != first.st_ino) return common::fail_with(EEXIST);
  } else {
    // Created here and nowhere else: a file or a link planted under this name (in a folder other
    // people can write into) is refused rather than written through.
    made = FileDescriptor(
        ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (made.get() < 0) return common::fail_with(errno);
    if (::fstat(made.get(), &info) != 0 || make_private(made.get()) != 0) {
      const int error = errno;
      if (info.st_ino != 0) remove_made(&info);
      return common::fail_with(error);
    }
  }
  // Private until now, so nobody else could have it open: a lock that cannot be had at once means
  // someone with our rights took the file in its first instant, and the name is lost. A file
  // system without locks only costs the lock (a sweep cannot lock it either).
  if (::flock(made.get(), LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
    remove_made(&info);
    return common::fail_with(EEXIST);
  }
  // Renamed away or removed by someone with our rights before the lock: not the path's file.
  if (!names_file(folder_fd, name.c_str(), info.st_dev, info.st_ino)) return common::fail_with(EEXIST);

  std::string record = write_record(path.string(), kind, info.st_dev, info.st_ino);
  HeldRunFile held;
  held.slot_ = enter(path.string(), record, info.st_dev, info.st_ino, folder, held.generation_);
  if (held.slot_ < 0) {
    remove_made(&info);
    if (!record.empty()) ::unlink(record.c_str());
    return common::fail_with(EMFILE);
  }
  held.path_ = path.string();
  held.device_ = info.st_dev;
  held.inode_ = info.st_ino;
  held.kind_ = kind;
  held.fd_ = made.take();
  return held;
}

void remove_live_run_files() {
  // Files first, so that their folders are empty when their turn comes.
  for (bool folders : {false, true}) {
    for (int slot = 0; slot < SLOTS; ++slot) {
      const unsigned long long state = registry[slot].state.load();
      if (((state & STATE_BITS) != READY && (state & STATE_BITS) != ENDING) || is_folder(state) != folders) continue;
      const unsigned long long generation = generation_of(state);
      // A slot another ending took and has not freed yet is removed here too: that ending may be
      // the very code this signal interrupted, or another thread's, and this one may be the one
      // that ends the process. Removing twice is harmless, and no new file is made once ending.
      unsigned long long expected = state;
      const bool taken = (state & STATE_BITS) == READY &&
                         registry[slot].state.compare_exchange_strong(expected, word(generation, folders, ENDING));
      if (!taken && expected != word(generation, folders, ENDING)) continue;
      remove_entry_of(slot, folders);
      if (taken) free_slot(slot, generation);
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
    // A second ending signal waits until the first one's removal is done; the handler stays, so
    // that one arriving while a file is half made is taken the same way.
    for (int other : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&action.sa_mask, other);
    ::sigaction(signal_number, &action, nullptr);
  }
  // exit() from a library, such as the toolkit's when the display goes away at a logout.
  std::atexit(remove_at_exit);
}

void remove_run_files_before_ending() {
  int none = 0;
  ending.compare_exchange_strong(none, -1);
  // A file half made is a few system calls from being registered, and then removed by the thread
  // that made it; a wait here only spares that thread the work.
  for (int waited = 0; waited < 1000 && changing.load() != 0; ++waited) ::usleep(1000);
  remove_live_run_files();
}

void remove_leftover_run_files() {
  FileDescriptor folder(open_record_folder(run_record_folder(), false));
  if (folder.get() < 0) return;
  std::vector<Record> records;
  for (const auto& name : names_in(folder.get())) {
    if (!is_record_name(name)) continue;
    if (auto record = read_record(folder.get(), name)) {
      records.push_back(std::move(*record));
    } else {
      // Cut short by a power cut or a full disk, or not ours to read: no run file is known by it.
      ::unlinkat(folder.get(), name.c_str(), 0);
    }
  }
  // Files first, so that a run's folder is empty when its turn comes.
  std::stable_partition(records.begin(), records.end(),
                        [](const Record& record) { return record.kind == RunFileKind::File; });
  for (const auto& record : records) {
    if (remove_if_left_over(record) != Leftover::Kept) ::unlinkat(folder.get(), record.name.c_str(), 0);
  }
}

fs::path run_record_folder() {
  if (auto state = folder_from_environment("XDG_STATE_HOME")) return *state / PROGRAM_FOLDER_NAME / "runs";
  if (auto home = folder_from_environment("HOME")) return *home / ".local" / "state" / PROGRAM_FOLDER_NAME / "runs";
  return {};
}

}  // namespace platform
