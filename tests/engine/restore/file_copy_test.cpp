/*
 * Tests for platform::copy_file_replacing, which copies one file over another and returns either
 * the number of bytes written or the system's error text. Each test builds its files in a
 * TempFolder and checks the target's bytes afterwards. The last test checks that each refused copy
 * fails without changing the source.
 */
#include "platform/system/file_copy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

// A longer target must be cut to the source's length rather than overwritten in place. 1'572'864
// is 1.5 × 1'048'576, so the copy covers many read buffers.
TEST(CopyFileReplacing, CopiesEveryByteAndReplacesALongerFile) {
  TempFolder temp;
  std::string data = pseudo_random_bytes(1'572'864);
  write_file(temp / "source.bak", data);
  // The 3'000'000-byte target outruns the source, so any tail left after the copy would make the
  // read-back differ.
  write_file(temp / "target.bak", std::string(3'000'000, 'o'));

  auto copied = platform::copy_file_replacing(temp / "source.bak", temp / "target.bak");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 1'572'864u);
  EXPECT_EQ(read_file(temp / "target.bak"), data);

  // An empty source must still succeed, report 0 and truncate the target to nothing.
  write_file(temp / "empty.bak", "");
  copied = platform::copy_file_replacing(temp / "empty.bak", temp / "target.bak");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 0u);
  EXPECT_EQ(fs::file_size(temp / "target.bak"), 0u);
}

TEST(CopyFileReplacing, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempFolder temp;
  std::string data = pseudo_random_bytes(300'000);
  write_file(temp / "source.bak", data);
  fs::path target = fs::path("/dev/shm") / (temp.path().filename().string() + "_copy.bak");
  auto copied = platform::copy_file_replacing(temp / "source.bak", target);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, data.size());
  EXPECT_EQ(read_file(target), data);
  // The target lies outside the TempFolder, so it is removed by hand.
  fs::remove(target);
}

TEST(CopyFileReplacing, FailuresAreTheSystemsTextAndDestroyNothing) {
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
      {temp / "source.bak", temp.path(), "Is a directory (os error 21)"},
      // Copying a file onto itself must not empty it first.
      {temp / "source.bak", temp / "." / "source.bak", "Device or resource busy (os error 16)"},
  };
  // Every case must fail, and with exactly the expected text, including the "(os error N)" suffix.
  for (const auto& c : cases) {
    auto copied = platform::copy_file_replacing(c.from, c.to);
    ASSERT_FALSE(copied) << c.from << " -> " << c.to;
    EXPECT_EQ(copied.error(), c.error) << c.from << " -> " << c.to;
  }
  // This runs after all the cases, including the copy onto itself through a "." path, which would
  // empty the file if the target were truncated before the clash was noticed.
  EXPECT_EQ(read_file(temp / "source.bak"), "backup");
}

}  // namespace
