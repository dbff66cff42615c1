#include "platform/system/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/system/file_copy.h"
#include "platform/system/file_descriptor.h"
#include "platform/system/os_error.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;
using platform::RunFileKind;

platform::HeldRunFile make_and_hold(const fs::path& path, RunFileKind kind) {
  platform::FileDescriptor folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto made = platform::create_run_file(folder.get(), path, kind);
  EXPECT_TRUE(made) << path << ": " << (made ? "" : platform::os_error_text(made.error()));
  return made ? std::move(made).value() : platform::HeldRunFile{};
}

// True when another open of `path` cannot take its lock: a run holds it.
bool locked(const fs::path& path) {
  platform::FileDescriptor other(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return other.get() >= 0 && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::vector<std::string> record_texts(const fs::path& state) {
  std::vector<std::string> texts;
  const fs::path records = state / "OrvandellePelvarisco" / "runs";
  if (!fs::exists(records)) return texts;
  for (const auto& entry : fs::directory_iterator(records)) texts.push_back(read_file(entry.path()));
  return texts;
}

std::string record_of(const fs::path& path, RunFileKind kind) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return std::string("orvandelle-run-file 1 ") + (kind == RunFileKind::Folder ? "folder " : "file ") +
         std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + "\n" + path.string();
}

// Made private whatever the umask (even one that takes the owner's own rights), locked before
// anyone else could open it, and recorded before anything is in it; removed with its record.
TEST(CreateRunFile, IsPrivateLockedAndRecordedFromItsFirstInstantWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077, 0777}) {
    for (RunFileKind kind : {RunFileKind::File, RunFileKind::Folder}) {
      SCOPED_TRACE(std::to_string(mask) + (kind == RunFileKind::File ? " file" : " folder"));
      TempFolder temp;
      ScopedStateFolder state;
      mode_t old_mask = ::umask(mask);
      auto held = make_and_hold(temp / "run", kind);
      ::umask(old_mask);
      ASSERT_TRUE(held.held());
      struct stat info {};
      ASSERT_EQ(::lstat((temp / "run").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, kind == RunFileKind::File ? 0600u : 0700u);
      EXPECT_EQ(info.st_ino, held.inode());
      EXPECT_TRUE(locked(temp / "run"));
      EXPECT_EQ(record_texts(state.path()), std::vector<std::string>{record_of(temp / "run", kind)});
      struct stat records {};
      ASSERT_EQ(::stat((state.path() / "OrvandellePelvarisco" / "runs").c_str(), &records), 0);
      EXPECT_EQ(records.st_mode & 0777, 0700u);

      held.remove();
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "run")));
      EXPECT_TRUE(record_texts(state.path()).empty());
    }
  }
}

// A name that is taken (a file, a link, a folder) is refused and never written through; a path
// too long to name the file by (for the server, an ending or the next run) makes nothing at all.
TEST(CreateRunFile, RefusesNamesItCannotMakeOrUseAndLeavesNothing) {
  TempFolder temp;
  ScopedStateFolder state;
  TempFolder victims;
  write_file(victims / "report.txt", "the user's own file");
  fs::create_symlink(victims / "report.txt", temp / "link");
  fs::create_symlink(victims / "not_yet", temp / "dangling");
  write_file(temp / "planted", "someone else's file");
  fs::create_directory(temp / "folder");
  // Deep enough that the full path passes PATH_MAX while each step can still be opened.
  fs::path deep = temp.path();
  platform::FileDescriptor deep_fd(::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::string step(200, 'd');
  while (deep.native().size() < PATH_MAX - 40) {
    ASSERT_EQ(::mkdirat(deep_fd.get(), step.c_str(), 0700), 0);
    deep_fd = platform::FileDescriptor(::openat(deep_fd.get(), step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    deep /= step;
  }
  struct Case {
    const char* name;
    int folder_fd;
    fs::path path;
    int error;
  };
  platform::FileDescriptor temp_fd(::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const Case cases[] = {
      {"a link", temp_fd.get(), temp / "link", EEXIST},
      {"a dangling link", temp_fd.get(), temp / "dangling", EEXIST},
      {"a file", temp_fd.get(), temp / "planted", EEXIST},
      {"a folder", temp_fd.get(), temp / "folder", EEXIST},
      {"past PATH_MAX", deep_fd.get(), deep / "Orvandelle_Pelvarisco_tmp_0123456789abcdef.bak", ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    for (RunFileKind kind : {RunFileKind::File, RunFileKind::Folder}) {
      SCOPED_TRACE(c.name);
      auto made = platform::create_run_file(c.folder_fd, c.path, kind);
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error) << platform::os_error_text(made.error());
    }
  }
  EXPECT_EQ(read_file(victims / "report.txt"), "the user's own file");
  EXPECT_FALSE(fs::exists(victims / "not_yet"));
  EXPECT_EQ(read_file(temp / "planted"), "someone else's file");
  EXPECT_TRUE(record_texts(state.path()).empty());
  // Checked and taken down step by step: no path names the deepest folder.
  platform::FileDescriptor listing(::openat(deep_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = ::fdopendir(listing.take());
  ASSERT_NE(entries, nullptr);
  int count = 0;
  while (const dirent* entry = ::readdir(entries))
    count += std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..";
  ::closedir(entries);
  EXPECT_EQ(count, 0);
  std::function<void(int)> take_down = [&](int folder) {
    platform::FileDescriptor below(::openat(folder, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (below.get() < 0) return;
    take_down(below.get());
    ::unlinkat(folder, step.c_str(), AT_REMOVEDIR);
  };
  take_down(temp_fd.get());
}

// At the edge of the descriptor limit a run file is held with its lock, or the step fails with
// the system's text and leaves nothing: never a live file that another run's sweep may take.
TEST(CreateRunFile, AtTheDescriptorLimitIsHeldWithItsLockOrNotMadeAtAll) {
  TempFolder temp;
  ScopedStateFolder state;
  write_file(temp / "source.bak", "the backup");
  fs::create_directory(temp / "out");
  platform::FileDescriptor out(::open((temp / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int spare = 0; spare <= 6; ++spare) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    std::vector<int> fillers;
    int fd = -1;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (int i = 0; i < spare && !fillers.empty(); ++i) {
      ::close(fillers.back());
      fillers.pop_back();
    }
    auto copied = platform::copy_to_new_run_file(temp / "source.bak", temp / "out" / "copy.bak");
    auto folder = platform::create_run_file(out.get(), temp / "out" / "folder", RunFileKind::Folder);
    for (int filler : fillers) ::close(filler);

    if (copied) {
      EXPECT_TRUE(locked(temp / "out" / "copy.bak"));
      EXPECT_EQ(read_file(temp / "out" / "copy.bak"), "the backup");
      copied->held.remove();
    } else {
      EXPECT_EQ(copied.error().text, "Too many open files (os error 24)");
    }
    if (folder) {
      EXPECT_TRUE(locked(temp / "out" / "folder"));
      folder->remove();
    } else {
      EXPECT_EQ(folder.error(), EMFILE);
    }
    EXPECT_TRUE(fs::is_empty(temp / "out"));
  }
}

// What an ending signal or a closing window removes: the held files, then their folders, and
// nothing that has taken a held file's name meanwhile.
TEST(LiveRunFiles, GoFilesFirstAndOnlyWhileTheirPathNamesThem) {
  TempFolder temp;
  ScopedStateFolder state;
  auto folder = make_and_hold(temp / "extraction", RunFileKind::Folder);
  auto extracted = make_and_hold(temp / "extraction" / "Sales.bak", RunFileKind::File);
  auto staged = make_and_hold(temp / "staged.bak", RunFileKind::File);
  fs::rename(temp / "staged.bak", temp / "moved.bak");
  write_file(temp / "staged.bak", "a neighbour's file");

  platform::remove_live_run_files();
  EXPECT_FALSE(fs::exists(temp / "extraction"));
  EXPECT_EQ(read_file(temp / "staged.bak"), "a neighbour's file");
  EXPECT_TRUE(fs::exists(temp / "moved.bak"));
  EXPECT_TRUE(record_texts(state.path()).empty());

  // The holders' own clean-up afterwards is harmless, and the registry takes new files.
  extracted.remove();
  folder.remove();
  staged.remove();
  EXPECT_EQ(read_file(temp / "staged.bak"), "a neighbour's file");
  for (int i = 0; i < 200; ++i) {
    auto again = make_and_hold(temp / "again.bak", RunFileKind::File);
    if (i % 2) {
      again.remove();
    } else {
      platform::remove_live_run_files();
    }
    ASSERT_FALSE(fs::exists(temp / "again.bak")) << i;
  }
}

// A run of another process: makes `paths` as run files, then either ends at once as a kill
// would end it (nothing removed, its locks gone), or holds them until the returned descriptor
// is closed.
struct OtherRun {
  pid_t pid = -1;
  int keep_going = -1;  // closing it ends the run, still without clean-up
  ~OtherRun() {
    if (keep_going >= 0) ::close(keep_going);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};
void run_elsewhere(OtherRun& run, const std::vector<std::pair<fs::path, RunFileKind>>& paths, bool killed) {
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  std::fflush(nullptr);
  run.pid = ::fork();
  ASSERT_GE(run.pid, 0);
  if (run.pid == 0) {
    std::vector<platform::HeldRunFile> held;
    for (const auto& [path, kind] : paths) {
      platform::FileDescriptor folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      auto made = platform::create_run_file(folder.get(), path, kind);
      if (!made) ::_exit(1);
      held.push_back(std::move(made).value());
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    if (!killed) {
      ::close(hold[1]);
      while (::read(hold[0], &byte, 1) > 0) {
      }
    }
    ::_exit(0);  // no clean-up, as after SIGKILL
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  if (killed) {
    ::close(hold[1]);
    ::waitpid(run.pid, nullptr, 0);
    run.pid = -1;
  } else {
    run.keep_going = hold[1];
  }
}

// Only what a run recorded as made goes, only while it is still that very file or folder and no
// run holds it, and a folder only when nothing but what the run put there is left in it: a name
// alone never makes anything removable, and a sweep never enters a file system mounted on a
// folder. Stale entries of the record go with them.
TEST(LeftoverRunFiles, AreOnlyWhatAKilledRunRecordedAsMade) {
  TempFolder temp;
  ScopedStateFolder state;
  const fs::path killed = temp / "sql_restore_1700000000001";
  const fs::path living = temp / "sql_restore_1700000000002";
  const fs::path added_to = temp / "sql_restore_1700000000003";
  const fs::path replaced = temp / "Orvandelle_Pelvarisco_tmp_0123456789abcdef.bak";

  OtherRun killed_run, living_run, added_run, replaced_run;
  run_elsewhere(killed_run,
                {{killed, RunFileKind::Folder},
                 {killed / "Sales.bak", RunFileKind::File},
                 {temp / "Orvandelle_Pelvarisco_tmp_1123456789abcdef.bak", RunFileKind::File}},
                true);
  run_elsewhere(living_run, {{living, RunFileKind::Folder}, {living / "Sales.bak", RunFileKind::File}}, false);
  run_elsewhere(added_run, {{added_to, RunFileKind::Folder}, {added_to / "Sales.bak", RunFileKind::File}}, true);
  write_file(added_to / "notes.txt", "the user's own file");
  run_elsewhere(replaced_run, {{replaced, RunFileKind::File}}, true);
  fs::rename(replaced, temp / "moved.bak");
  write_file(replaced, "the user's own file");

  // What carries a run's name but was never made by a run.
  const fs::path by_hand = temp / "sql_restore_1700000000000";
  fs::create_directory(by_hand);
  write_file(by_hand / "thesis.odt", "the user's own file");
  const fs::path with_subfolder = temp / "sql_restore_1700000000004";
  fs::create_directories(with_subfolder / "inner");
  write_file(with_subfolder / "a.bak", "the user's own file");
  write_file(with_subfolder / "inner" / "b.bak", "the user's own file");
  write_file(temp / "Orvandelle_Pelvarisco_tmp_2123456789abcdef.bak", "the user's own file");

  platform::remove_leftover_run_files();

  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(temp / "Orvandelle_Pelvarisco_tmp_1123456789abcdef.bak"));
  EXPECT_TRUE(fs::exists(living / "Sales.bak"));
  EXPECT_FALSE(fs::exists(added_to / "Sales.bak"));
  EXPECT_EQ(read_file(added_to / "notes.txt"), "the user's own file");
  EXPECT_EQ(read_file(replaced), "the user's own file");
  EXPECT_TRUE(fs::exists(temp / "moved.bak"));
  EXPECT_EQ(read_file(by_hand / "thesis.odt"), "the user's own file");
  EXPECT_EQ(read_file(with_subfolder / "a.bak"), "the user's own file");
  EXPECT_EQ(read_file(with_subfolder / "inner" / "b.bak"), "the user's own file");
  EXPECT_EQ(read_file(temp / "Orvandelle_Pelvarisco_tmp_2123456789abcdef.bak"), "the user's own file");
  // Left: the living run's two entries, nothing of what is gone or is no longer the run's.
  EXPECT_EQ(record_texts(state.path()).size(), 2u);

  // Once that run is killed too, the next sweep takes its files.
  ::close(living_run.keep_going);
  living_run.keep_going = -1;
  ::waitpid(living_run.pid, nullptr, 0);
  living_run.pid = -1;
  platform::remove_leftover_run_files();
  EXPECT_FALSE(fs::exists(living));
  EXPECT_TRUE(record_texts(state.path()).empty());
}

// A folder a killed run made, with a file system of the user's mounted on it afterwards: the
// sweep never enters it.
TEST(LeftoverRunFiles, NeverEnterAFileSystemMountedOnARunsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempFolder temp;
  ScopedStateFolder state;
  const fs::path folder = temp / "sql_restore_1700000000000";
  OtherRun killed;
  run_elsewhere(killed, {{folder, RunFileKind::Folder}, {folder / "Sales.bak", RunFileKind::File}}, true);
  fs::remove(folder / "Sales.bak");
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(folder / "Sales.bak", "the user's own file");
  platform::remove_leftover_run_files();
  EXPECT_EQ(read_file(folder / "Sales.bak"), "the user's own file");
  ::umount2(folder.c_str(), MNT_DETACH);
}

// A record folder that others may write into is nobody's proof of anything: it is not used.
TEST(LeftoverRunFiles, AreNotTakenFromARecordOthersCanWrite) {
  TempFolder temp;
  ScopedStateFolder state;
  OtherRun killed;
  run_elsewhere(killed, {{temp / "run.bak", RunFileKind::File}}, true);
  ASSERT_EQ(::chmod((state.path() / "OrvandellePelvarisco" / "runs").c_str(), 0777), 0);
  platform::remove_leftover_run_files();
  EXPECT_TRUE(fs::exists(temp / "run.bak"));
}

}  // namespace
