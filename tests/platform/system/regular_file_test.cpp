/*
 * Checks that open_regular_file gives a close-on-exec descriptor to a regular file, or fails with
 * the expected errno without blocking, and that read_regular_file returns a file's contents only
 * when the file is regular and within a byte bound. Both tests take extra cases from
 * odd_files::cases, which makes each entry at a path and reports the errno an open should give.
 */
#include "platform/system/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "odd_files.h"
#include "platform/system/file_descriptor.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

// Byte bound for read_regular_file; a file of exactly this size is still read whole.
constexpr std::size_t BOUND = 4096;

// Whatever stands at the name, opening it neither blocks nor gives anything but a regular
// file; and the errno tells a folder from the rest.
TEST(OpenRegularFile, OnlyARegularFileOpensAndNothingBlocks) {
  TempFolder temp;
  write_file(temp / "plain.bak", "plain");
  fs::create_symlink(temp / "plain.bak", temp / "link.bak");
  // With no reader, a non-blocking write open of this FIFO fails with ENXIO instead of waiting.
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string path;
    int flags;
    int error;  // 0: opens
  };
  // The NUL case expects ENOENT, so the path is refused rather than cut at the NUL to open
  // plain.bak.
  std::vector<Case> cases = {
      {"a regular file", (temp / "plain.bak").string(), O_RDONLY, 0},
      {"a link to a regular file", (temp / "link.bak").string(), O_RDONLY, 0},
      {"a new file", (temp / "new.bak").string(), O_WRONLY | O_CREAT | O_EXCL, 0},
      {"missing", (temp / "missing.bak").string(), O_RDONLY, ENOENT},
      {"a NUL inside", (temp / "plain.bak").string() + std::string(1, '\0') + "x", O_RDONLY, ENOENT},
      {"a FIFO for writing, nobody reading", (temp / "pipe").string(), O_WRONLY, ENXIO},
  };
  for (const auto& odd : odd_files::cases(BOUND + 1)) {
    fs::path path = temp / odd.file_name;
    odd.make(path);
    cases.push_back({odd.name, path.string(), O_RDONLY, odd.open_error});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so a stale errno cannot match the expected error.
    errno = 0;
    platform::FileDescriptor fd(platform::open_regular_file(c.path, c.flags, 0600));
    if (c.error != 0) {
      EXPECT_EQ(fd.get(), -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      continue;
    }
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    struct stat info {};
    ASSERT_EQ(::fstat(fd.get(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Every descriptor handed out must be closed across exec.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // The O_CREAT | O_EXCL case left a regular file behind.
  EXPECT_TRUE(fs::is_regular_file(temp / "new.bak"));
}

TEST(ReadRegularFile, TheWholeFileUpToItsBoundAndNothingElse) {
  TempFolder temp;
  write_file(temp / "at_bound", std::string(BOUND, 'a'));
  write_file(temp / "empty", "");
  EXPECT_EQ(platform::read_regular_file((temp / "at_bound").string(), BOUND), std::string(BOUND, 'a'));
  // An empty file reads as an empty string, unlike a missing one, which gives nullopt.
  EXPECT_EQ(platform::read_regular_file((temp / "empty").string(), BOUND), "");
  EXPECT_EQ(platform::read_regular_file((temp / "missing").string(), BOUND), std::nullopt);
  // Each odd entry must give nullopt, whether its open fails or succeeds.
  for (const auto& odd : odd_files::cases(BOUND + 1, "server=read\n")) {
    SCOPED_TRACE(odd.name);
    fs::path path = temp / odd.file_name;
    odd.make(path);
    EXPECT_EQ(platform::read_regular_file(path.string(), BOUND), std::nullopt);
  }
}

}  // namespace
