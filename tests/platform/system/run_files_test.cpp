#include "platform/system/run_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

// Creates `path` as a run does (a new file, or a new folder) and holds it.
platform::HeldRunFile make_and_hold(const fs::path& path, bool folder) {
  int fd = -1;
  if (folder) {
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  EXPECT_GE(fd, 0) << path;
  platform::HeldRunFile held;
  EXPECT_TRUE(platform::hold_run_file(fd, path, held)) << path;
  ::close(fd);
  return held;
}

// What an ending signal or a closing window removes: the held files, then their folders, and
// nothing that has taken a held file's name meanwhile.
TEST(LiveRunFiles, GoFilesFirstAndOnlyWhileTheirPathNamesThem) {
  TempFolder temp;
  auto folder = make_and_hold(temp / "extraction", true);
  auto extracted = make_and_hold(temp / "extraction" / "Sales.bak", false);
  auto staged = make_and_hold(temp / "staged.bak", false);
  fs::rename(temp / "staged.bak", temp / "moved.bak");
  write_file(temp / "staged.bak", "a neighbour's file");

  platform::remove_live_run_files();
  EXPECT_FALSE(fs::exists(temp / "extraction"));
  EXPECT_EQ(read_file(temp / "staged.bak"), "a neighbour's file");
  EXPECT_TRUE(fs::exists(temp / "moved.bak"));

  // The holders' own clean-up afterwards is harmless, and the registry takes new files.
  extracted.remove();
  folder.remove();
  staged.remove();
  EXPECT_EQ(read_file(temp / "staged.bak"), "a neighbour's file");
  for (int i = 0; i < 200; ++i) {
    auto again = make_and_hold(temp / "again.bak", false);
    if (i % 2) {
      again.remove();
    } else {
      platform::remove_live_run_files();
    }
    ASSERT_FALSE(fs::exists(temp / "again.bak")) << i;
  }
}

// Between the creation of a run's file and its lock, another run may take it for a leftover
// and remove it; a file of the same name made meanwhile is not the one this run created.
TEST(HoldRunFile, RefusesWhenThePathNoLongerNamesTheCreatedFile) {
  TempFolder temp;
  int fd = ::open((temp / "copy.bak").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  fs::remove(temp / "copy.bak");
  platform::HeldRunFile held;
  EXPECT_FALSE(platform::hold_run_file(fd, temp / "copy.bak", held));
  write_file(temp / "copy.bak", "another file");
  EXPECT_FALSE(platform::hold_run_file(fd, temp / "copy.bak", held));
  ::close(fd);
  platform::remove_live_run_files();
  EXPECT_EQ(read_file(temp / "copy.bak"), "another file");
}

bool named_as_a_run(std::string_view name) { return name.starts_with("run_"); }

// A leftover is a file (or folder) of the kind asked for, of this user, under a name the caller
// accepts, that no run holds: links, FIFOs, the other kind and held files stay.
TEST(LeftoverRunFiles, AreUnheldFilesOrFoldersOfThisUserOnly) {
  TempFolder temp;
  TempFolder elsewhere;
  write_file(elsewhere / "thesis.odt", "the user's own file");
  const fs::path files = temp / "files";
  const fs::path folders = temp / "folders";
  fs::create_directories(files);
  fs::create_directories(folders);
  std::vector<platform::HeldRunFile> held;
  // As a run of another process holds its file: a lock on an open file of its own.
  std::vector<int> locked_elsewhere;
  auto lock_elsewhere = [&](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    locked_elsewhere.push_back(fd);
  };
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool removed;
  } cases[] = {
      {"a file", files / "run_file", [](const fs::path& p) { write_file(p, "x"); }, true},
      {"a held file", files / "run_held", [&](const fs::path& p) { held.push_back(make_and_hold(p, false)); }, false},
      {"a file locked elsewhere", files / "run_locked",
       [&](const fs::path& p) {
         write_file(p, "x");
         lock_elsewhere(p);
       },
       false},
      {"a file of another name", files / "copy_file", [](const fs::path& p) { write_file(p, "x"); }, false},
      {"a link to a file", files / "run_link",
       [&](const fs::path& p) { fs::create_symlink(elsewhere / "thesis.odt", p); }, false},
      {"a FIFO", files / "run_fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a folder where a file is asked for", files / "run_folder", [](const fs::path& p) { fs::create_directory(p); },
       false},
      {"a folder with its file", folders / "run_folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_file(p / "Sales.bak", "x");
       },
       true},
      {"a held folder", folders / "run_held", [&](const fs::path& p) { held.push_back(make_and_hold(p, true)); },
       false},
      {"a link to a folder", folders / "run_link",
       [&](const fs::path& p) { fs::create_directory_symlink(elsewhere.path(), p); }, false},
      {"a file where a folder is asked for", folders / "run_file", [](const fs::path& p) { write_file(p, "x"); },
       false},
  };
  for (const auto& c : cases) c.make(c.path);
  // Root only: a folder of ours that holds another user's file keeps it, and so stays.
  const fs::path shared = folders / "run_shared";
  if (root) {
    fs::create_directory(shared);
    write_file(shared / "theirs.bak", "theirs");
    ASSERT_EQ(::chown((shared / "theirs.bak").c_str(), 54321, 54321), 0);
  }

  platform::remove_leftover_run_files(files, platform::RunFileKind::File, named_as_a_run);
  platform::remove_leftover_run_files(folders, platform::RunFileKind::Folder, named_as_a_run);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(elsewhere / "thesis.odt"), "the user's own file");
  if (root) {
    EXPECT_EQ(read_file(shared / "theirs.bak"), "theirs");
  }
  for (auto& h : held) h.remove();
  for (int fd : locked_elsewhere) ::close(fd);
}

}  // namespace
