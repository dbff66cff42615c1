#include "platform/system/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "odd_files.h"
#include "other_account.h"
#include "platform/system/os_error.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

TEST(CopyToNewRunFile, CopiesEveryByteIntoAFileOthersCanRead) {
  TempFolder temp;
  std::string data = pseudo_random_bytes(1'572'864);
  write_file(temp / "source.bak", data);
  fs::permissions(temp / "source.bak", fs::perms::owner_read | fs::perms::owner_write);  // private source
  write_file(temp / "empty.bak", "");
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  mode_t old_mask = ::umask(022);
  auto copied = platform::copy_to_new_run_file(temp / "source.bak", temp / "target.bak");
  auto empty_copy = platform::copy_to_new_run_file(temp / "empty.bak", temp / "empty_copy.bak");
  ::umask(old_mask);

  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->bytes, 1'572'864u);
  EXPECT_EQ(read_file(temp / "target.bak"), data);
  // The server reads the copy under its own account.
  EXPECT_NE(fs::status(temp / "target.bak").permissions() & fs::perms::others_read, fs::perms::none);
  struct stat info {};
  ASSERT_EQ(::lstat((temp / "target.bak").c_str(), &info), 0);
  EXPECT_EQ(copied->identity.device, info.st_dev);
  EXPECT_EQ(copied->identity.inode, info.st_ino);
  EXPECT_EQ(copied->identity.changed.tv_sec, info.st_ctim.tv_sec);
  EXPECT_EQ(copied->identity.changed.tv_nsec, info.st_ctim.tv_nsec);
  EXPECT_EQ(platform::file_state(temp / "target.bak", copied->identity), platform::FileState::Unchanged);
  // The copy stays open for the caller to hold.
  struct stat held {};
  ASSERT_EQ(::fstat(copied->held.fd(), &held), 0);
  EXPECT_EQ(held.st_ino, info.st_ino);

  ASSERT_TRUE(empty_copy) << empty_copy.error().text;
  EXPECT_EQ(empty_copy->bytes, 0u);
  EXPECT_EQ(fs::file_size(temp / "empty_copy.bak"), 0u);
}

TEST(CopyToNewRunFile, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempFolder temp;
  std::string data = pseudo_random_bytes(300'000);
  write_file(temp / "source.bak", data);
  fs::path target = fs::path("/dev/shm") / (temp.path().filename().string() + "_copy.bak");
  auto copied = platform::copy_to_new_run_file(temp / "source.bak", target);
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->bytes, data.size());
  EXPECT_EQ(read_file(target), data);
  fs::remove(target);
}

// Whoever can write into the destination folder may have prepared the name: a link to
// someone's file, a link to where a new file would appear, or a file of their own.
TEST(CopyToNewRunFile, NeverWritesThroughAnExistingName) {
  TempFolder temp;
  TempFolder victims;
  write_file(temp / "source.bak", "the backup's bytes");
  write_file(victims / "report.txt", "the user's own file");

  fs::create_symlink(victims / "report.txt", temp / "link.bak");
  fs::create_symlink(victims / "not_yet.txt", temp / "dangling.bak");
  write_file(temp / "planted.bak", "someone else's file");
  for (const char* name : {"link.bak", "dangling.bak", "planted.bak"}) {
    auto copied = platform::copy_to_new_run_file(temp / "source.bak", temp / name);
    ASSERT_FALSE(copied) << name;
    EXPECT_EQ(copied.error().text, "File exists (os error 17)") << name;
  }
  EXPECT_EQ(read_file(victims / "report.txt"), "the user's own file");
  EXPECT_FALSE(fs::exists(victims / "not_yet.txt"));
  EXPECT_TRUE(fs::is_symlink(temp / "link.bak"));
  EXPECT_EQ(read_file(temp / "planted.bak"), "someone else's file");
}

TEST(CopyToNewRunFile, FailuresAreTheSystemsTextAndDestroyNothing) {
  TempFolder temp;
  write_file(temp / "source.bak", "backup");

  struct Case {
    std::string name;
    fs::path from;
    fs::path to;
    std::string error;
    std::size_t file_size_limit = 0;
  };
  std::vector<Case> cases = {
      {"missing source", temp / "missing.bak", temp / "target.bak", "No such file or directory (os error 2)"},
      {"missing folder", temp / "source.bak", temp / "no_folder" / "target.bak",
       "No such file or directory (os error 2)"},
      {"onto a folder", temp / "source.bak", temp.path(), "File exists (os error 17)"},
      {"onto itself", temp / "source.bak", temp / "." / "source.bak", "File exists (os error 17)"},
  };
  // A FIFO would hold the copy until someone writes into it, a device never ends; a copy
  // stopped part-way (a full disk, a file-size limit) takes its partial file with it.
  for (const auto& odd : odd_files::cases(1 << 20)) {
    fs::path source = temp / odd.file_name;
    odd.make(source);
    if (odd.open_error != 0) {
      cases.push_back({odd.name, source, temp / "target.bak", platform::os_error_text(odd.open_error)});
    } else {
      cases.push_back({odd.name, source, temp / "target.bak", "File too large (os error 27)", 64 * 1024});
    }
  }
  const std::vector<fs::path> before = folder_contents(temp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Result<platform::CopiedFile, platform::CopyFailure> copied =
        common::fail_with(platform::CopyFailure{"not run"});
    {
      std::optional<ScopedFileSizeLimit> limit;
      if (c.file_size_limit) limit.emplace(c.file_size_limit);
      copied = platform::copy_to_new_run_file(c.from, c.to);
    }
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text, c.error);
    EXPECT_EQ(folder_contents(temp.path()), before);
  }
  EXPECT_EQ(read_file(temp / "source.bak"), "backup");
}

// The copy is read by the server's account, which is not the user's; the folder decides who
// gets through to it, so the copy opens to the folder's readers and the umask has no say.
TEST(CopyToNewRunFile, TheCopyIsOpenToTheFoldersReadersWhateverTheUmask) {
  TempFolder sources;
  write_file(sources / "source.bak", "backup");
  fs::permissions(sources / "source.bak", fs::perms::owner_read | fs::perms::owner_write);

  // A group of the folder that is not the user's primary one, which the user may give files.
  std::optional<gid_t> other_group;
  if (::geteuid() == 0) {
    other_group = 54321;
  } else {
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    for (gid_t g : groups) {
      if (g != ::getegid()) other_group = g;
    }
  }
  const std::optional<uid_t> other_owner = ::geteuid() == 0 ? std::optional<uid_t>(54321) : std::nullopt;

  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t umask;
    bool folder_of_another_group;
    bool folder_of_another_owner;
    mode_t expected;
  } cases[] = {
      {"private folder", 0700, 022, false, false, 0600},
      {"private folder, no umask", 0700, 0, false, false, 0600},
      {"group admitted, umask 077", 0750, 077, false, false, 0640},
      {"group admitted, umask without owner rights", 0750, 0277, false, false, 0640},
      {"everyone admitted, umask 077", 0755, 077, false, false, 0644},
      {"others admitted, group not", 0705, 022, false, false, 0604},
      {"everyone may write, no umask", 0777, 0, false, false, 0644},
      {"setgid shared folder, umask 077", 02770, 077, false, false, 0640},
      {"the folder's group, umask 077", 0750, 077, true, false, 0640},
      {"the folder's group, not admitted", 0700, 022, true, false, 0600},
      // The server owns its folder and reads the copy as an "other"; nobody else gets through.
      {"the server's folder, umask 077", 0770, 077, false, true, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.folder_of_another_group && !other_group) || (c.folder_of_another_owner && !other_owner)) continue;
    TempFolder folder;
    if (c.folder_of_another_group) {
      ASSERT_EQ(::chown(folder.path().c_str(), static_cast<uid_t>(-1), *other_group), 0);
    }
    if (c.folder_of_another_owner) {
      ASSERT_EQ(::chown(folder.path().c_str(), *other_owner, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(::chmod(folder.path().c_str(), c.folder_mode), 0);
    struct stat folder_info {};
    ASSERT_EQ(::stat(folder.path().c_str(), &folder_info), 0);

    mode_t old_mask = ::umask(c.umask);
    auto copied = platform::copy_to_new_run_file(sources / "source.bak", folder / "copy.bak");
    ::umask(old_mask);
    ASSERT_TRUE(copied) << copied.error().text;
    struct stat info {};
    ASSERT_EQ(::stat((folder / "copy.bak").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << (info.st_mode & 07777);
    if (c.folder_of_another_group || (c.folder_mode & S_ISGID)) {
      EXPECT_EQ(info.st_gid, folder_info.st_gid);
    }
    EXPECT_EQ(read_file(folder / "copy.bak"), "backup");
  }
}

// An administrator's set-up: the backup folder is the user's, its group (which the user is
// not a member of) holds the server's account, mode 0750. The user cannot give the copy that
// group; since the folder keeps out everyone outside its owner and group, read for others
// admits exactly the group's members.
TEST(CopyToNewRunFile, TheFoldersGroupReadsTheCopyWhenTheUserIsNotInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as three accounts";
  const gid_t server_group = 54342;
  const other_account::Account user{54340, 54340, {54340}};
  const other_account::Account server{54341, 54341, {54341, server_group}};
  const other_account::Account neighbour{54343, 54343, {54343}};

  TempFolder temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const std::string data = pseudo_random_bytes(10'000);
  write_file(temp / "source.bak", data);
  ASSERT_EQ(::chown((temp / "source.bak").c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::chmod((temp / "source.bak").c_str(), 0600), 0);
  const fs::path folder = temp / "backup";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), user.uid, server_group), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);

  other_account::run_as(user, [&] {
    mode_t old_mask = ::umask(077);
    auto copied = platform::copy_to_new_run_file(temp / "source.bak", folder / "copy.bak");
    ::umask(old_mask);
    ASSERT_TRUE(copied) << copied.error().text;
  });
  other_account::run_as(server, [&] {
    errno = 0;
    EXPECT_TRUE(read_file(folder / "copy.bak") == data)
        << "the server's account cannot read it: " << std::strerror(errno);
  });
  // Nobody the folder keeps out gets to the copy.
  other_account::run_as(neighbour, [&] {
    errno = 0;
    EXPECT_LT(::open((folder / "copy.bak").c_str(), O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EACCES);
  });
}

// Whoever can write into the folder can put another file under the copy's name, or change
// the copy and put its time back: only the file exactly as it was written counts as the copy,
// and a changed copy is still the run's own, which the clean-up takes away.
TEST(FileState, OnlyTheFileAsItWasWrittenIsUnchanged) {
  using platform::FileState;
  auto put_time_back = [](const fs::path& path, const struct stat& was) {
    const timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy, const fs::path& folder, const struct stat& was)> change;
    FileState state;
  } cases[] = {
      {"untouched", [](const fs::path&, const fs::path&, const struct stat&) {}, FileState::Unchanged},
      {"renamed, another file in its place",
       [](const fs::path& copy, const fs::path& folder, const struct stat&) {
         fs::rename(copy, folder / "moved.bak");
         write_file(copy, "the backup");
       },
       FileState::Replaced},
      {"a link to it in its place",
       [](const fs::path& copy, const fs::path& folder, const struct stat&) {
         fs::rename(copy, folder / "moved.bak");
         fs::create_symlink(folder / "moved.bak", copy);
       },
       FileState::Replaced},
      {"renamed away and back",
       [](const fs::path& copy, const fs::path& folder, const struct stat&) {
         fs::rename(copy, folder / "moved.bak");
         write_file(copy, "the backup");
         fs::rename(folder / "moved.bak", copy);
       },
       FileState::Changed},
      {"rewritten in place, same size",
       [](const fs::path& copy, const fs::path&, const struct stat&) { write_file(copy, "THE BACKUP"); },
       FileState::Changed},
      {"rewritten in place, its time put back",
       [&](const fs::path& copy, const fs::path&, const struct stat& was) {
         write_file(copy, "THE BACKUP");
         put_time_back(copy, was);
       },
       FileState::Changed},
      {"its access changed",
       [](const fs::path& copy, const fs::path&, const struct stat&) { ::chmod(copy.c_str(), 0666); },
       FileState::Changed},
      {"grown", [](const fs::path& copy, const fs::path&, const struct stat&) { fs::resize_file(copy, 100); },
       FileState::Changed},
      {"gone", [](const fs::path& copy, const fs::path&, const struct stat&) { fs::remove(copy); }, FileState::Gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    write_file(temp / "source.bak", "the backup");
    auto copied = platform::copy_to_new_run_file(temp / "source.bak", temp / "copy.bak");
    ASSERT_TRUE(copied) << copied.error().text;
    struct stat was {};
    ASSERT_EQ(::lstat((temp / "copy.bak").c_str(), &was), 0);
    // The file times move in steps of the kernel's clock tick; a neighbour comes later than one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(temp / "copy.bak", temp.path(), was);
    EXPECT_EQ(platform::file_state(temp / "copy.bak", copied->identity), c.state);
    copied->held.remove();
    EXPECT_EQ(fs::exists(fs::symlink_status(temp / "copy.bak")), c.state == FileState::Replaced);
  }
}

TEST(OthersCanReplaceFilesIn, AFolderWritableByAnyoneWithoutTheStickyBit) {
  TempFolder temp;
  write_file(temp / "file", "");
  struct Case {
    const char* name;
    fs::path path;
    mode_t mode;
    bool replaceable;
  } cases[] = {
      {"writable by anyone", temp / "open", 0777, true},
      {"writable by anyone, sticky", temp / "sticky", 01777, false},
      {"writable by its group", temp / "group", 0775, false},
      {"writable by its owner", temp / "owner", 0755, false},
      {"a file", temp / "file", 0777, false},
      {"missing", temp / "missing", 0, false},
      // The folder itself, and the files in it, can be renamed away from above.
      {"sticky, in a folder writable by anyone", temp / "open" / "sticky", 01777, true},
      {"private, two below a folder writable by anyone", temp / "open" / "private" / "deeper", 0700, true},
      {"in a sticky folder", temp / "sticky" / "inner", 0755, false},
      {"named through a link in a folder writable by anyone", temp / "open" / "link" / "deeper", 0, true},
      {"reached through a link into a folder writable by anyone", temp / "safe_link", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode && !fs::exists(c.path)) fs::create_directories(c.path);
    if (c.mode) {
      ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    }
    if (std::string(c.name) == "named through a link in a folder writable by anyone") {
      fs::create_directories(temp / "safe" / "deeper");
      fs::create_directory_symlink(temp / "safe", temp / "open" / "link");
    }
    if (std::string(c.name) == "reached through a link into a folder writable by anyone") {
      fs::create_directory_symlink(temp / "open" / "private", c.path);
    }
    EXPECT_EQ(platform::others_can_replace_files_in(c.path), c.replaceable);
  }
}

TEST(CopyToNewRunFile, TheCopysRemovalDeletesOnlyTheFileThatWasMade) {
  TempFolder temp;
  write_file(temp / "source.bak", "backup");
  auto copied = platform::copy_to_new_run_file(temp / "source.bak", temp / "copy.bak");
  ASSERT_TRUE(copied) << copied.error().text;

  // Someone put another file under the name meanwhile: it stays, and so does the copy they moved.
  fs::rename(temp / "copy.bak", temp / "moved.bak");
  write_file(temp / "copy.bak", "another file");
  copied->held.remove();
  EXPECT_EQ(read_file(temp / "copy.bak"), "another file");
  EXPECT_EQ(read_file(temp / "moved.bak"), "backup");
}

}  // namespace
