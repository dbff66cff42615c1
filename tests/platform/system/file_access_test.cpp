#include "platform/system/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "other_account.h"
#include "platform/system/file_descriptor.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A umask that takes the owner's own rights (0277 leaves a new folder r-x, 0777 leaves it
// closed even to its owner) must neither open a private file to others nor keep its owner out.
// Root passes every access check, so the cases run as an ordinary account where they can.
TEST(MakePrivate, TheOwnerAloneWhateverTheUmask) {
  TempFolder temp;
  const bool root = ::geteuid() == 0;
  const other_account::Account user{54330, 54330, {54330}};
  if (root) {
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(temp.path().c_str(), user.uid, user.gid), 0);
  }
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const fs::path file = temp / ("file_" + std::to_string(mask));
    const fs::path folder = temp / ("folder_" + std::to_string(mask));
    auto work = [&] {
      mode_t old_mask = ::umask(mask);
      platform::FileDescriptor made_file(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
      ::umask(old_mask);
      platform::FileDescriptor made_folder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_GE(made_file.get(), 0);
      ASSERT_GE(made_folder.get(), 0);
      EXPECT_EQ(platform::make_private(made_file.get()), 0);
      EXPECT_EQ(platform::make_private(made_folder.get()), 0);
      EXPECT_EQ(mode_of(file), 0600u) << std::oct << mode_of(file);
      EXPECT_EQ(mode_of(folder), 0700u) << std::oct << mode_of(folder);
      // Its owner can use it.
      write_file(folder / "inside", "x");
      EXPECT_EQ(read_file(folder / "inside"), "x");
      EXPECT_EQ(::write(made_file.get(), "x", 1), 1);
    };
    if (root) {
      other_account::run_as(user, work);
    } else {
      work();
    }
  }
}

}  // namespace
