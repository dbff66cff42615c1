/*
 * Checks how a backup source is recognised as a ZIP by its suffix, and how the first .bak entry of
 * an archive is written into a fresh sql_restore_<milliseconds> folder under the temporary folder
 * handed to ScopedTemporaryFolder. Archives are built with write_zip from the fixture header,
 * sometimes damaged afterwards, and results are read back through read_file and folder_contents.
 * The tests pin which entry is chosen, how entry paths are cut down to their last part, the exact
 * error texts, and what stays on disk after each kind of failure. They also pin that
 * remove_extracted_backup deletes the file and removes its folder only when that leaves it empty.
 */
#include "engine/backup_source/backup_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;

// Upper-case ".ZIP" matches, and so does ".zip" alone. "zip" without a dot and ".zip.bak" do not,
// so only the final suffix counts.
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
      {"/srv/sales.zip ", false},  // the caller trims; a trailing blank is not ignored here
      {"/srv/ARCHIVE.ZİP", false},  // U+0130 lower-cases to "i" + U+0307, which is not "zip"
  };
  for (const auto& c : cases) EXPECT_EQ(engine::is_zip_source(c.path), c.zip) << c.path;
}

// sources_ holds the archives and temp_ receives extractions. scoped_ is declared after temp_, so
// temp_ already exists when scoped_ is constructed from its path.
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
  // The 100000 bytes span several 8 KiB buffers, so the data is copied in more than one step.
  std::string data = pseudo_random_bytes(100'000);  // several 8 KiB buffers
  // "readme.txt" is passed over, and "old/Sales_full.BAK" matches the .bak suffix regardless of
  // case. Being earlier, it wins over "Sales.bak".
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
  // substr(12) skips the 12 characters of "sql_restore_". The rest must be the epoch time in
  // milliseconds, no earlier than the call and less than a minute after it.
  auto stamp = std::stoll(folder_name.substr(12));
  auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(stamp, before_ms);
  EXPECT_LT(stamp, before_ms + 60'000);
  EXPECT_EQ(folder_contents(folder).size(), 1u);
}

TEST_F(ExtractBackup, EntryNamesNeverLeadOutOfTheExtractionFolder) {
  // Forward and back slashes both separate path parts. Drive and root prefixes are dropped, and
  // ".bak" on its own stays the file name.
  struct Case {
    const char* entry;
    const char* written_as;
  } cases[] = {
      {"../../evil.bak", "evil.bak"},
      {"..\\..\\Windows\\evil.bak", "evil.bak"},
      {"/etc/cron.d/evil.bak", "evil.bak"},
      {"C:\\backups\\Sales.BAK", "Sales.BAK"},
      {"dir\\sub/DB.BAK", "DB.BAK"},
      {".bak", ".bak"},
  };
  for (const auto& c : cases) {
    fs::path zip = archive({{c.entry, "payload"}});
    auto extracted = engine::extract_backup_from_zip(zip.string());
    ASSERT_TRUE(extracted) << c.entry << ": " << extracted.error();
    // entry_name keeps the name exactly as it is stored in the archive; only the written file is
    // renamed.
    EXPECT_EQ(extracted->entry_name, c.entry);
    EXPECT_EQ(extracted->path.filename(), c.written_as) << c.entry;
    EXPECT_EQ(extracted->path.parent_path().parent_path(), temp_.path()) << c.entry;
    EXPECT_EQ(read_file(extracted->path), "payload");
    // Each extraction is removed at once, so the final checks cover every case.
    engine::remove_extracted_backup(extracted->path);
  }
  EXPECT_TRUE(extraction_folders().empty());
  EXPECT_EQ(folder_contents(sources_.path()).size(), 1u);  // nothing written beside the archive
}

TEST_F(ExtractBackup, PassesOverEntriesTheReaderCannotOpen) {
  // The entry protected with "pw" is passed over, and the plain one after it is extracted.
  fs::path zip = archive({{"locked.bak", "secret", true, "pw"}, {"plain.bak", "plain data", false}});
  auto extracted = engine::extract_backup_from_zip(zip.string());
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(extracted->entry_name, "plain.bak");
  EXPECT_EQ(read_file(extracted->path), "plain data");
}

TEST_F(ExtractBackup, FailuresBeforeWritingLeaveNothingBehind) {
  // "db.bak.txt" does not end in .bak, and "only.bak" needs a password, so this archive has no
  // usable backup.
  fs::path no_backup = archive({{"readme.txt", "x"}, {"db.bak.txt", "y"}, {"only.bak", "z", true, "pw"}});
  fs::path not_zip = sources_ / "notes.zip";
  write_file(not_zip, std::string(5000, 'n'));
  fs::path empty = sources_ / "empty.zip";
  write_file(empty, "");
  fs::path truncated = sources_ / "truncated.zip";
  write_zip(truncated, {{"a.bak", pseudo_random_bytes(50'000)}});
  // Cutting 30 bytes off the end damages the archive's closing records, so it reads as invalid.
  fs::resize_file(truncated, fs::file_size(truncated) - 30);

  struct Case {
    fs::path source;
    std::string error_prefix;
  } cases[] = {
      {no_backup, "No .bak file found inside the ZIP archive."},
      {not_zip, "Corrupt zip archive: invalid Zip archive: "},
      {empty, "Corrupt zip archive: invalid Zip archive: "},
      {truncated, "Corrupt zip archive: invalid Zip archive: "},
      {sources_ / "missing.zip", "Cannot open zip file: No such file or directory (os error 2)"},
      {sources_.path(), "Corrupt zip archive: "},  // a folder opens but reads as no archive
  };
  for (const auto& c : cases) {
    auto extracted = engine::extract_backup_from_zip(c.source.string());
    ASSERT_FALSE(extracted) << c.source;
    EXPECT_TRUE(extracted.error().starts_with(c.error_prefix)) << c.source << ": " << extracted.error();
  }
  // Every one of these failures happens before anything is written, so no extraction folder is
  // made.
  EXPECT_TRUE(extraction_folders().empty());
}

TEST_F(ExtractBackup, DamagedDataFailsAndLeavesTheFolderAndPartialFile) {
  struct Case {
    void (*damage)(const fs::path&, const std::string&);
    const char* error;
  } cases[] = {
      {break_crc, "Invalid checksum"},
      {break_deflate_stream, "corrupt deflate stream"},
  };
  for (const auto& c : cases) {
    // Each case gets its own temporary folder, so the one folder a failure leaves behind can be
    // counted alone.
    TempFolder temp;
    ScopedTemporaryFolder scoped(temp.path());
    fs::path zip = archive({{"data/DB.bak", pseudo_random_bytes(200'000)}});
    c.damage(zip, "data/DB.bak");
    auto extracted = engine::extract_backup_from_zip(zip.string());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), c.error);
    auto folders = folder_contents(temp.path());
    ASSERT_EQ(folders.size(), 1u);
    // The folder and the partly written DB.bak both remain after the failure.
    EXPECT_TRUE(fs::exists(folders[0] / "DB.bak")) << c.error;
  }
}

TEST_F(ExtractBackup, CrcMismatchIsFoundAfterTheDataWasWritten) {
  std::string data = pseudo_random_bytes(200'000);
  // Because the entry is stored, every byte reaches the file before the checksum is compared at
  // the end, so the file is not empty.
  fs::path zip = archive({{"DB.bak", data, false}});  // stored: every byte reaches the file
  break_crc(zip, "DB.bak");
  auto extracted = engine::extract_backup_from_zip(zip.string());
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error(), "Invalid checksum");
  auto folders = extraction_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_GT(fs::file_size(folders[0] / "DB.bak"), 0u);
}

// The temporary folder is shared between users on Linux: a folder of the same name that
// someone else prepared must not be written into.
TEST_F(ExtractBackup, RefusesAPlantedExtractionFolder) {
  TempFolder elsewhere;
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Symlinks are planted for each millisecond of the next 2 s, covering the moment when the folder
  // is created.
  for (long long ms = now_ms; ms < now_ms + 2000; ++ms) {
    fs::create_directory_symlink(elsewhere.path(), temp_ / ("sql_restore_" + std::to_string(ms)));
  }
  auto folder = engine::create_extraction_folder();
  ASSERT_FALSE(folder);
  // The name already exists as a symlink, so creation fails with error 17 instead of following the
  // link.
  EXPECT_EQ(folder.error(), "Cannot create temp dir: File exists (os error 17)");

  fs::path zip = archive({{"DB.bak", "x"}});
  auto extracted = engine::extract_backup_from_zip(zip.string());
  ASSERT_FALSE(extracted);
  // The extraction fails as well, and the folder the links point to stays empty.
  EXPECT_TRUE(folder_contents(elsewhere.path()).empty());
}

TEST_F(ExtractBackup, ReusesItsOwnFolderOfTheSameMillisecond) {
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Real folders with mode 0755, each holding a DB.bak longer than the new entry, occupy the names
  // the extraction will use.
  for (long long ms = now_ms; ms < now_ms + 2000; ++ms) {
    fs::path folder = temp_ / ("sql_restore_" + std::to_string(ms));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    write_file(folder / "DB.bak", "an older and longer extraction");
  }
  fs::path zip = archive({{"DB.bak", "new"}});
  auto extracted = engine::extract_backup_from_zip(zip.string());
  ASSERT_TRUE(extracted) << extracted.error();
  // Reading back exactly "new" shows that the old, longer content was replaced and not just partly
  // overwritten.
  EXPECT_EQ(read_file(extracted->path), "new");
}

TEST(RemoveExtractedBackup, DeletesTheFileAndOnlyAnEmptyFolder) {
  TempFolder temp;
  // std::nullopt is accepted and removes nothing.
  engine::remove_extracted_backup(std::nullopt);

  fs::path alone = temp / "alone";
  fs::create_directory(alone);
  write_file(alone / "DB.bak", "x");
  engine::remove_extracted_backup(alone / "DB.bak");
  // The folder is removed because deleting DB.bak leaves it empty.
  EXPECT_FALSE(fs::exists(alone));

  fs::path shared = temp / "shared";
  fs::create_directory(shared);
  write_file(shared / "DB.bak", "x");
  write_file(shared / "keep.txt", "y");
  engine::remove_extracted_backup(shared / "DB.bak");
  EXPECT_FALSE(fs::exists(shared / "DB.bak"));
  // Only DB.bak is deleted, and the folder stays because keep.txt is still in it.
  EXPECT_TRUE(fs::exists(shared / "keep.txt"));

  fs::path gone = temp / "gone";
  fs::create_directory(gone);
  engine::remove_extracted_backup(gone / "DB.bak");
  EXPECT_TRUE(fs::exists(gone));  // the file was already gone: the folder is not touched
}

}  // namespace
