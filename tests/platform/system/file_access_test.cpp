#include "platform/system/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "access_list_folder.h"
#include "other_account.h"
#include "platform/system/file_copy.h"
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

// ---- a new file for the folder's readers -------------------------------------------------

namespace accounts {
const other_account::Account user{54370, 54370, {54370, 54374}};    // makes the file
const other_account::Account server{54371, 54371, {54371}};         // named in access lists
const other_account::Account member{54372, 54372, {54372, 54375}};  // of the server's group
const other_account::Account outsider{54373, 54373, {54373}};
const other_account::Account teammate{54376, 54376, {54376, 54374}};  // of the user's team group
constexpr gid_t team = 54374;
constexpr gid_t server_group = 54375;
}  // namespace accounts

struct Reader {
  const char* name;
  other_account::Account account;
};
const Reader readers[] = {{"server", accounts::server},
                          {"member", accounts::member},
                          {"outsider", accounts::outsider},
                          {"teammate", accounts::teammate}};

// Opening `path` for reading as `account` finds `content`, or fails with EACCES.
void expect_open(const other_account::Account& account, const fs::path& path, bool opens, const std::string& content) {
  other_account::run_as(account, [&] {
    platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int error = errno;
    if (opens) {
      ASSERT_GE(fd.get(), 0) << path << ": " << std::strerror(error);
      EXPECT_EQ(read_file(path), content);
    } else {
      EXPECT_LT(fd.get(), 0) << path << " opens";
      EXPECT_EQ(error, EACCES) << std::strerror(error);
    }
  });
}

// The staged copy is read by the server under its own account: whoever the backup folder lets
// through, by its mode bits or by its access list, reads the copy, and nobody else. The copy's
// own access is checked through a second link in an open folder as well, where the backup
// folder no longer stands in the way: it gives nobody more than the folder does. Each folder
// is the user's unless said otherwise; the user makes the copy.
TEST(FileForFolderReaders, ThoseTheFolderLetsThroughReadItAndNobodyElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  using namespace accounts;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* access_list;  // for setfacl -m
    std::vector<std::string> reading;
  } cases[] = {
      {"mode bits: the team group", user.uid, team, 0750, nullptr, {"teammate"}},
      {"mode bits: everyone", user.uid, user.gid, 0711, nullptr, {"server", "member", "outsider", "teammate"}},
      {"a named user", user.uid, user.gid, 0700, "u:54371:rx", {"server"}},
      {"a named group", user.uid, user.gid, 0700, "g:54375:rx", {"member"}},
      {"a mask without search", user.uid, user.gid, 0700, "u:54371:rx,g:54375:rx,m::r", {}},
      {"a named user without search", user.uid, user.gid, 0700, "u:54371:r", {}},
      // A named entry without rights keeps its account out, where the others' entry lets the
      // rest in; the named group gives the list a mask that grants something.
      {"a named user kept out, others let in",
       user.uid,
       user.gid,
       0701,
       "u:54373:-,g:54374:x",
       {"server", "member", "teammate"}},
      {"a named group kept out, others let in",
       user.uid,
       user.gid,
       0701,
       "g:54375:-,u:54371:x",
       {"server", "outsider", "teammate"}},
      // With a mask that grants nothing Linux goes by the mode bits and never looks at the list.
      {"a list Linux does not look at",
       user.uid,
       user.gid,
       0701,
       "u:54373:-",
       {"server", "member", "outsider", "teammate"}},
      // The user cannot give the file the server's group: it becomes a named group there.
      {"the server's folder, the user named", server.uid, server_group, 0750, "u:54370:rwx", {"server", "member"}},
  };
  AccessListFolder temp;
  const fs::path open_folder = temp / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
  const std::string content = "backup bytes";
  const fs::path source = temp / "source.bak";
  write_file(source, content);
  ASSERT_EQ(::chown(source.c_str(), user.uid, user.gid), 0);

  int index = 0;
  for (const auto& c : cases) {
    // The file is made by the call the program makes now, and by the one given the folder.
    for (bool own_folder_fd : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (own_folder_fd ? ", folder held by the caller" : ""));
      const fs::path folder = temp / ("folder_" + std::to_string(index));
      const fs::path file = folder / "Orvandelle_Pelvarisco_tmp_0123456789abcdef.bak";
      const fs::path link = open_folder / ("copy_" + std::to_string(index));
      ++index;
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      if (c.access_list) {
        const std::string command = std::string("setfacl -m ") + c.access_list + " " + folder.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
      }
      for (const Reader& r : readers) {
        other_account::run_as(r.account, [&] {
          const bool through = std::find(c.reading.begin(), c.reading.end(), r.name) != c.reading.end();
          EXPECT_EQ(::access(folder.c_str(), X_OK) == 0, through)
              << r.name << ": the set-up (are access lists applied on " << temp.where() << "?)";
        });
      }

      other_account::run_as(user, [&] {
        ::umask(077);
        int fd = -1;
        if (own_folder_fd) {
          platform::FileDescriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          ASSERT_GE(held.get(), 0) << std::strerror(errno);
          fd = ::openat(held.get(), file.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          ASSERT_GE(fd, 0) << std::strerror(errno);
          EXPECT_EQ(platform::open_to_folder_readers(fd, held.get()), 0) << std::strerror(errno);
          platform::FileDescriptor made(fd);
          EXPECT_EQ(::write(made.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
        } else {
          auto copied = platform::copy_to_new_run_file(source, file);
          ASSERT_TRUE(copied) << copied.error().text;
          copied->held.release();
        }
      });
      ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);

      for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        const bool reads = std::find(c.reading.begin(), c.reading.end(), r.name) != c.reading.end();
        expect_open(r.account, file, reads, content);
        expect_open(r.account, link, reads, content);
      }
    }
  }
}

}  // namespace
