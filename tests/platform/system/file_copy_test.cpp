#include "platform/system/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

TEST(CopyToNewFile, CopiesEveryByteIntoAFileOthersCanRead) {
  TempFolder temp;
  std::string data = pseudo_random_bytes(1'572'864);
  write_file(temp / "source.bak", data);
  fs::permissions(temp / "source.bak", fs::perms::owner_read | fs::perms::owner_write);  // private source
  write_file(temp / "empty.bak", "");

  mode_t old_mask = ::umask(022);
  auto copied = platform::copy_to_new_file(temp / "source.bak", temp / "target.bak");
  auto empty_copy = platform::copy_to_new_file(temp / "empty.bak", temp / "empty_copy.bak");
  ::umask(old_mask);

  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, 1'572'864u);
  EXPECT_EQ(read_file(temp / "target.bak"), data);
  // The server reads the copy under its own account.
  EXPECT_NE(fs::status(temp / "target.bak").permissions() & fs::perms::others_read, fs::perms::none);
  struct stat info {};
  ASSERT_EQ(::lstat((temp / "target.bak").c_str(), &info), 0);
  EXPECT_EQ(copied->identity.device, info.st_dev);
  EXPECT_EQ(copied->identity.inode, info.st_ino);

  ASSERT_TRUE(empty_copy) << empty_copy.error();
  EXPECT_EQ(empty_copy->bytes, 0u);
  EXPECT_EQ(fs::file_size(temp / "empty_copy.bak"), 0u);
}

TEST(CopyToNewFile, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempFolder temp;
  std::string data = pseudo_random_bytes(300'000);
  write_file(temp / "source.bak", data);
  fs::path target = fs::path("/dev/shm") / (temp.path().filename().string() + "_copy.bak");
  auto copied = platform::copy_to_new_file(temp / "source.bak", target);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, data.size());
  EXPECT_EQ(read_file(target), data);
  fs::remove(target);
}

// Whoever can write into the destination folder may have prepared the name: a link to
// someone's file, a link to where a new file would appear, or a file of their own.
TEST(CopyToNewFile, NeverWritesThroughAnExistingName) {
  TempFolder temp;
  TempFolder victims;
  write_file(temp / "source.bak", "the backup's bytes");
  write_file(victims / "report.txt", "the user's own file");

  fs::create_symlink(victims / "report.txt", temp / "link.bak");
  fs::create_symlink(victims / "not_yet.txt", temp / "dangling.bak");
  write_file(temp / "planted.bak", "someone else's file");
  for (const char* name : {"link.bak", "dangling.bak", "planted.bak"}) {
    auto copied = platform::copy_to_new_file(temp / "source.bak", temp / name);
    ASSERT_FALSE(copied) << name;
    EXPECT_EQ(copied.error(), "File exists (os error 17)") << name;
  }
  EXPECT_EQ(read_file(victims / "report.txt"), "the user's own file");
  EXPECT_FALSE(fs::exists(victims / "not_yet.txt"));
  EXPECT_TRUE(fs::is_symlink(temp / "link.bak"));
  EXPECT_EQ(read_file(temp / "planted.bak"), "someone else's file");
}

TEST(CopyToNewFile, FailuresAreTheSystemsTextAndDestroyNothing) {
  TempFolder temp;
  write_file(temp / "source.bak", "backup");

  struct Case {
    fs::path from;
    fs::path to;
    const char* error;
  } cases[] = {
      {temp / "missing.bak", temp / "target.bak", "No such file or directory (os error 2)"},
      {temp / "source.bak", temp / "no_folder" / "target.bak", "No such file or directory (os error 2)"},
      {temp.path(), temp / "target.bak", "Is a directory (os error 21)"},
      {temp / "source.bak", temp.path(), "File exists (os error 17)"},
      {temp / "source.bak", temp / "." / "source.bak", "File exists (os error 17)"},  // onto itself
  };
  for (const auto& c : cases) {
    auto copied = platform::copy_to_new_file(c.from, c.to);
    ASSERT_FALSE(copied) << c.from << " -> " << c.to;
    EXPECT_EQ(copied.error(), c.error) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(read_file(temp / "source.bak"), "backup");
  EXPECT_EQ(folder_contents(temp.path()).size(), 1u);
}

// A copy stopped part-way (a full disk, a file-size limit) takes its partial file with it.
TEST(CopyToNewFile, ACopyFailingPartWayRemovesItsPartialFile) {
  TempFolder sources;
  TempFolder folder;
  write_file(sources / "source.bak", pseudo_random_bytes(1 << 20));
  common::Result<platform::CopiedFile> copied = common::fail(std::string("not run"));
  {
    ScopedFileSizeLimit limit(64 * 1024);
    copied = platform::copy_to_new_file(sources / "source.bak", folder / "target.bak");
  }
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "File too large (os error 27)");
  EXPECT_TRUE(folder_contents(folder.path()).empty());
}

TEST(RemoveFileIfSame, DeletesOnlyTheFileThatWasMade) {
  TempFolder temp;
  write_file(temp / "source.bak", "backup");
  auto copied = platform::copy_to_new_file(temp / "source.bak", temp / "copy.bak");
  ASSERT_TRUE(copied) << copied.error();

  // Someone put another file under the name meanwhile: it stays.
  fs::rename(temp / "copy.bak", temp / "moved.bak");
  write_file(temp / "copy.bak", "another file");
  platform::remove_file_if_same(temp / "copy.bak", copied->identity);
  EXPECT_EQ(read_file(temp / "copy.bak"), "another file");

  platform::remove_file_if_same(temp / "moved.bak", copied->identity);
  EXPECT_FALSE(fs::exists(temp / "moved.bak"));
  platform::remove_file_if_same(temp / "gone.bak", copied->identity);  // nothing there: nothing happens
}

}  // namespace
