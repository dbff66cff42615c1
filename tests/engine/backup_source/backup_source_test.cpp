#include "engine/backup_source/backup_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "odd_files.h"
#include "other_account.h"
#include "platform/system/os_error.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

TEST(IsZipSource, DecidesOnTheLowerCasedSuffix) {
  struct Case {
    const char* path;
    bool zip;
  } cases[] = {
      {"D:\\Backups\\SALES.ZIP", true},
      {"/srv/backups/sales.zip", true},
      {".zip", true},
      {"D:\\Backups\\sales.zip.bak", false},
      {"D:\\Backups\\sales", false},
      {"zip", false},
      {"", false},
      {"/srv/sales.zip ", false},   // the caller trims; a trailing blank is not ignored here
      {"/srv/ARCHIVE.ZİP", false},  // U+0130 lower-cases to "i" + U+0307, which is not "zip"
  };
  for (const auto& c : cases) EXPECT_EQ(engine::is_zip_source(c.path), c.zip) << c.path;
}

class ExtractBackup : public ::testing::Test {
 protected:
  TempFolder sources_;
  TempFolder temp_;
  ScopedTemporaryFolder scoped_{temp_.path()};

  fs::path archive(const std::vector<ZipEntrySpec>& entries) {
    fs::path path = sources_ / "backup.zip";
    write_zip(path, entries);
    return path;
  }
  // The one extraction folder that was made, if any.
  std::vector<fs::path> extraction_folders() { return folder_contents(temp_.path()); }
};

TEST_F(ExtractBackup, ChoosesTheFirstBackupEntryAndWritesItFlatIntoANewFolder) {
  std::string data = pseudo_random_bytes(100'000);  // several 8 KiB buffers
  fs::path zip = archive({{"readme.txt", "hello"}, {"old/Sales_full.BAK", data}, {"Sales.bak", "other"}});

  auto before = std::chrono::system_clock::now();
  auto extracted = engine::extract_backup_from_zip(zip.string());
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(extracted->entry_name, "old/Sales_full.BAK");
  EXPECT_EQ(extracted->path.filename(), "Sales_full.BAK");
  EXPECT_EQ(read_file(extracted->path), data);

  fs::path folder = extracted->path.parent_path();
  EXPECT_EQ(folder.parent_path(), temp_.path());
  std::string folder_name = folder.filename().string();
  ASSERT_TRUE(folder_name.starts_with("sql_restore_")) << folder_name;
  auto stamp = std::stoll(folder_name.substr(12));
  auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(stamp, before_ms);
  EXPECT_LT(stamp, before_ms + 60'000);
  EXPECT_EQ(folder_contents(folder).size(), 1u);
}

TEST_F(ExtractBackup, EntryNamesNeverLeadOutOfTheExtractionFolder) {
  struct Case {
    const char* entry;
    const char* written_as;
  } cases[] = {
      {"../../evil.bak", "evil.bak"},       {"..\\..\\Windows\\evil.bak", "evil.bak"},
      {"/etc/cron.d/evil.bak", "evil.bak"}, {"C:\\backups\\Sales.BAK", "Sales.BAK"},
      {"dir\\sub/DB.BAK", "DB.BAK"},        {".bak", ".bak"},
  };
  for (const auto& c : cases) {
    fs::path zip = archive({{c.entry, "payload"}});
    auto extracted = engine::extract_backup_from_zip(zip.string());
    ASSERT_TRUE(extracted) << c.entry << ": " << extracted.error();
    EXPECT_EQ(extracted->entry_name, c.entry);
    EXPECT_EQ(extracted->path.filename(), c.written_as) << c.entry;
    EXPECT_EQ(extracted->path.parent_path().parent_path(), temp_.path()) << c.entry;
    EXPECT_EQ(read_file(extracted->path), "payload");
    engine::remove_extracted_backup(*extracted);
  }
  EXPECT_TRUE(extraction_folders().empty());
  EXPECT_EQ(folder_contents(sources_.path()).size(), 1u);  // nothing written beside the archive
}

// The temporary folder is shared between users: the backup taken out of the archive is the
// user's alone, whatever the umask says.
TEST_F(ExtractBackup, TheFolderAndTheFileArePrivateWhateverTheUmask) {
  fs::path zip = archive({{"Sales.bak", "payload"}});
  fs::permissions(zip, fs::perms::owner_read | fs::perms::owner_write);
  // A umask that takes the owner's own rights (0277) must not keep the user out of the
  // folder; root passes every access check, so the run is an ordinary account's where it can.
  const bool root = ::geteuid() == 0;
  const other_account::Account user{54350, 54350, {54350}};
  if (root) {
    for (const fs::path& path : {temp_.path(), sources_.path(), zip}) {
      ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0) << path;
    }
  }
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    auto work = [&] {
      mode_t old_mask = ::umask(mask);
      auto extracted = engine::extract_backup_from_zip(zip.string());
      ::umask(old_mask);
      ASSERT_TRUE(extracted) << extracted.error();
      struct stat folder {};
      struct stat file {};
      ASSERT_EQ(::lstat(extracted->path.parent_path().c_str(), &folder), 0);
      ASSERT_EQ(::lstat(extracted->path.c_str(), &file), 0);
      EXPECT_EQ(folder.st_mode & 07777, 0700u) << std::oct << (folder.st_mode & 07777);
      EXPECT_EQ(file.st_mode & 07777, 0600u) << std::oct << (file.st_mode & 07777);
      EXPECT_EQ(read_file(extracted->path), "payload");
      engine::remove_extracted_backup(*extracted);
    };
    if (root) {
      other_account::run_as(user, work);
    } else {
      work();
    }
    EXPECT_TRUE(extraction_folders().empty());
  }
}

TEST_F(ExtractBackup, PassesOverEntriesTheReaderCannotOpen) {
  fs::path zip = archive({{"locked.bak", "secret", true, "pw"}, {"plain.bak", "plain data", false}});
  auto extracted = engine::extract_backup_from_zip(zip.string());
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(extracted->entry_name, "plain.bak");
  EXPECT_EQ(read_file(extracted->path), "plain data");
}

TEST_F(ExtractBackup, FailuresBeforeWritingLeaveNothingBehind) {
  fs::path no_backup = archive({{"readme.txt", "x"}, {"db.bak.txt", "y"}, {"only.bak", "z", true, "pw"}});
  fs::path not_zip = sources_ / "notes.zip";
  write_file(not_zip, std::string(5000, 'n'));
  fs::path empty = sources_ / "empty.zip";
  write_file(empty, "");
  fs::path truncated = sources_ / "truncated.zip";
  write_zip(truncated, {{"a.bak", pseudo_random_bytes(50'000)}});
  fs::resize_file(truncated, fs::file_size(truncated) - 30);

  struct Case {
    fs::path source;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {no_backup, "No .bak file found inside the ZIP archive."},
      {not_zip, "Corrupt zip archive: invalid Zip archive: "},
      {empty, "Corrupt zip archive: invalid Zip archive: "},
      {truncated, "Corrupt zip archive: invalid Zip archive: "},
      {sources_ / "missing.zip", "Cannot open zip file: No such file or directory (os error 2)"},
  };
  // None may hold the run: a FIFO waits for a writer, a device never ends. (A ZIP archive has
  // no size bound: the large file is simply not one.)
  for (const auto& odd : odd_files::cases(100'000)) {
    fs::path source = sources_ / (std::string(odd.file_name) + ".zip");
    odd.make(source);
    cases.push_back({source, odd.open_error ? "Cannot open zip file: " + platform::os_error_text(odd.open_error)
                                            : "Corrupt zip archive: invalid Zip archive: "});
  }
  for (const auto& c : cases) {
    auto extracted = engine::extract_backup_from_zip(c.source.string());
    ASSERT_FALSE(extracted) << c.source;
    EXPECT_TRUE(extracted.error().starts_with(c.error_prefix)) << c.source << ": " << extracted.error();
  }
  EXPECT_TRUE(extraction_folders().empty());
}

// Whatever goes wrong once the output is being written, the run's folder and partial file
// go: a large entry that fails late would otherwise keep the temporary folder full.
TEST_F(ExtractBackup, FailuresWhileWritingLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string entry;
    bool deflate;
    void (*damage)(const fs::path&, const std::string&);
    rlim_t file_size_limit;  // 0: none
    const char* error;
  } cases[] = {
      {"CRC mismatch, deflated", "data/DB.bak", true, break_crc, 0, "Invalid checksum"},
      // Stored: every byte reaches the file before the mismatch shows.
      {"CRC mismatch, stored", "DB.bak", false, break_crc, 0, "Invalid checksum"},
      {"broken deflate stream", "data/DB.bak", true, break_deflate_stream, 0, "corrupt deflate stream"},
      {"entry larger than the space left", "DB.bak", true, nullptr, 64 * 1024, "File too large (os error 27)"},
      {"name too long for the file system", std::string(300, 'n') + ".bak", true, nullptr, 0,
       "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    ScopedTemporaryFolder scoped(temp.path());
    fs::path zip = archive({{c.entry, pseudo_random_bytes(200'000), c.deflate}});
    if (c.damage) c.damage(zip, c.entry);
    common::Result<engine::ExtractedBackup> extracted = common::fail(std::string("not run"));
    if (c.file_size_limit) {
      ScopedFileSizeLimit limit(c.file_size_limit);
      extracted = engine::extract_backup_from_zip(zip.string());
    } else {
      extracted = engine::extract_backup_from_zip(zip.string());
    }
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), c.error);
    EXPECT_TRUE(folder_contents(temp.path()).empty());
  }
}

// The temporary folder is shared between users on Linux and the first name is predictable:
// names already taken (planted links, other people's folders, an earlier run's) are passed
// over, and nothing is written into any of them.
TEST_F(ExtractBackup, TakenFolderNamesArePassedOver) {
  TempFolder elsewhere;
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (long long ms = now_ms; ms < now_ms + 2000; ++ms) {
    fs::path taken = temp_ / ("sql_restore_" + std::to_string(ms));
    if (ms % 2 == 0) {
      fs::create_directory_symlink(elsewhere.path(), taken);
    } else {
      fs::create_directory(taken);
      write_file(taken / "DB.bak", "an older extraction");
    }
  }
  auto first = engine::create_extraction_folder();
  auto second = engine::create_extraction_folder();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path(), second->path());
  for (const fs::path& folder : {fs::path(first->path()), fs::path(second->path())}) {
    EXPECT_EQ(folder.parent_path(), temp_.path());
    EXPECT_TRUE(folder.filename().string().starts_with("sql_restore_")) << folder;
    EXPECT_FALSE(fs::is_symlink(folder)) << folder;
    EXPECT_TRUE(folder_contents(folder).empty()) << folder;
  }

  fs::path zip = archive({{"DB.bak", "new"}});
  auto extracted = engine::extract_backup_from_zip(zip.string());
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(read_file(extracted->path), "new");
  EXPECT_TRUE(folder_contents(elsewhere.path()).empty());
  for (long long ms = now_ms + 1 - now_ms % 2; ms < now_ms + 2000; ms += 2) {
    EXPECT_EQ(read_file(temp_ / ("sql_restore_" + std::to_string(ms)) / "DB.bak"), "an older extraction");
  }
}

// The clean-up takes the extracted file and its folder; a file someone else put into the folder
// meanwhile stays, and so does the folder then.
TEST_F(ExtractBackup, RemovalDeletesTheFileAndOnlyAnEmptyFolder) {
  fs::path zip = archive({{"DB.bak", "x"}});
  for (bool something_added : {false, true}) {
    SCOPED_TRACE(something_added);
    auto extracted = engine::extract_backup_from_zip(zip.string());
    ASSERT_TRUE(extracted) << extracted.error();
    const fs::path folder = extracted->path.parent_path();
    if (something_added) write_file(folder / "keep.txt", "y");
    engine::remove_extracted_backup(*extracted);
    EXPECT_FALSE(fs::exists(extracted->path));
    EXPECT_EQ(fs::exists(folder), something_added);
    if (something_added) {
      EXPECT_EQ(read_file(folder / "keep.txt"), "y");
      fs::remove_all(folder);
    }
  }
}

}  // namespace
