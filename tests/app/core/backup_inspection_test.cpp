/*
 * Checks what selecting a backup path writes into the state's inspected fields: the source
 * description, the derived target database name, and the lower-cased extension rule. Each test
 * builds its inputs under the fixture's private root as plain files of zeros, folders, FIFOs, odd
 * files or ZIP archives made on the spot, and compares the resulting texts exactly. Special files
 * are inspected in a time-bounded child process, so an open that blocks fails a test instead of
 * hanging the run. One test switches the C library to a German locale compiled on the spot and
 * returns to the C locale before its checks.
 */
#include "app/core/backup_inspection.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app_test_support.h"
#include "common/text.h"
#include "odd_files.h"
#include "platform/system/os_error.h"

namespace {

using namespace apptest;

// Fixture with two helpers: one creates a zero-filled file of a given size under the test's root,
// the other gives a file's size in the megabyte form the expected texts use.
class Inspection : public AppTest {
 protected:
  // Overwrites any earlier file of that name, so a case that reuses a name starts from the given
  // size; size 0 gives an empty file.
  fs::path file(const std::string& name, std::size_t size = 0) {
    fs::path p = root / name;
    write_file(p, std::string(size, '\0'));
    return p;
  }
  // Formats the real size on disk with common::format_megabytes, so expected texts for ZIP
  // archives do not hard-code a size that depends on libzip's compression.
  std::string size_of(const fs::path& p) {
    return common::format_megabytes(static_cast<std::uint64_t>(fs::file_size(p)));
  }
};

// Each name is checked twice: as a .bak file on disk, and as the second entry of a ZIP archive
// whose first entry is not a backup.
TEST_F(Inspection, DerivedTargetNames) {
  // as_file is the expected target for the name as a file on disk and as_zip_entry for the same
  // name inside an archive; the two differ only in the Sales.2024 case.
  struct Case {
    std::string name;
    std::string as_file;
    std::string as_zip_entry;
  } cases[] = {
      {"Sales_Full_2024-01-01.bak", "Sales", "Sales"},
      {"Sales_log_backup.bak", "Sales", "Sales"},
      {"Sales_logistics.bak", "Sales", "Sales"},  // a suffix counts anywhere, not only at the end
      {"backup_Sales.bak", "backup_Sales", "backup_Sales"},
      {"Sales-.bak", "Sales", "Sales"},
      {"_backup.bak", "_backup", "_backup"},  // everything cut away: the stem stays whole
      {"-full.bak", "-full", "-full"},
      {"Sales.2024.bak", "Sales", "Sales.2024"},  // a file's stem is taken twice, an entry's once
      {"SALES-BACKUP.BAK", "SALES", "SALES"},
      {" Sales _FULL.bak", "Sales", "Sales"},
      {"Inventory_DIFF_x-full.bak", "Inventory", "Inventory"},
      {"\xC4\xB0stanbul_full.bak", "\xC4\xB0stanbul", "\xC4\xB0stanbul"},  // İ lower-cases to two code points
      {"\xC4\xB0\xC4\xB0\xC4\xB0_log.bak", "\xC4\xB0\xC4\xB0\xC4\xB0", "\xC4\xB0\xC4\xB0\xC4\xB0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, because an entered target is kept; reusing one state would hide
    // every derived name after the first.
    app::AppState state;
    // file() creates an empty file here: only the name matters to the derivation.
    app::select_backup_file(state, file(c.name).string());
    EXPECT_EQ(state.target_database, c.as_file);

    // The same archive path is rebuilt in every case; make_zip truncates, so no entry from an
    // earlier case remains.
    fs::path zip = root / "archive.zip";
    // readme.txt comes first, so the backup entry has to be found past an entry that is not a
    // backup.
    make_zip(zip, {{"readme.txt", "hello"}, {c.name, "data"}});
    app::AppState from_zip;
    app::select_backup_file(from_zip, zip.string());
    EXPECT_EQ(from_zip.target_database, c.as_zip_entry);
  }
}

// derive_database_name is called directly with entry-style names: backslash-separated folders are
// cut as well, and an entry's stem is taken only once, so .2024 stays.
TEST_F(Inspection, ZipEntryNamesUseBothSeparatorsAndKeepTheirFolder) {
  app::AppState state;
  app::derive_database_name(state, "backups\\2024\\Sales_diff.bak");
  EXPECT_EQ(state.target_database, "Sales");
  // Cleared so the second call starts from an empty target, as the first did.
  state.target_database.clear();
  app::derive_database_name(state, "nightly/Sales.2024.bak");
  EXPECT_EQ(state.target_database, "Sales.2024");
}

TEST_F(Inspection, SourceInfoForms) {
  fs::create_directories(root / "folder");
  fs::create_directories(root / "folder.bak");
  fs::path not_zip = file("fake.zip");
  // Rewrites the empty fake.zip with plain text, giving a .zip path that exists but does not parse
  // as an archive.
  write_file(not_zip, "this is not an archive at all, just text");
  // A folder with a .zip name: the path exists but is not a regular file.
  fs::create_directories(root / "dir.zip");
  struct Case {
    std::string path;
    std::string info;
    std::string target;
  } cases[] = {
      {"", "File does not exist.", ""},
      {"   ", "File does not exist.", ""},
      {(root / "missing.bak").string(), "File does not exist.", ""},
      {" " + file("padded.bak").string(), "File does not exist.", ""},
      {file("Sales.bak", 262144).string(), "SQL Server Backup File (0.2 MB) -> Direct restore ready.", "Sales"},
      {file("UPPER.BAK", 786432).string(), "SQL Server Backup File (0.8 MB) -> Direct restore ready.", "UPPER"},
      {file("notes.TXT", 786432).string(), "File (0.8 MB) -> Warning: Unexpected extension 'txt'.", ""},
      {file("Sales.bak.txt").string(), "File (0.0 MB) -> Warning: Unexpected extension 'txt'.", ""},
      {file(".bak", 1048576).string(), "File (1.0 MB) -> Warning: Unexpected extension ''.", ""},
      {file("noextension").string(), "File (0.0 MB) -> Warning: Unexpected extension ''.", ""},
      {(root / "folder").string(), "File (0.0 MB) -> Warning: Unexpected extension ''.", ""},
      {(root / "folder").string() + "/", "File (0.0 MB) -> Warning: Unexpected extension ''.", ""},
      {(root / "folder.bak").string(), "SQL Server Backup File (0.0 MB) -> Direct restore ready.", "folder"},
      {(root / "folder.bak").string() + "/..", "File (0.0 MB) -> Warning: Unexpected extension ''.", ""},
  };
  // source_path must equal the typed text unchanged, leading blanks and trailing slashes included,
  // while the description follows what is on disk; a leading blank therefore makes an existing
  // file read as missing. Sizes round to one decimal: 1048576 bytes gives 1.0 MB, 786432 gives
  // 0.8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    app::AppState state;
    app::select_backup_file(state, c.path);
    EXPECT_EQ(state.source_path, c.path);
    EXPECT_EQ(state.source_info, c.info);
    EXPECT_EQ(state.target_database, c.target);
  }

  app::AppState corrupt;
  app::select_backup_file(corrupt, not_zip.string());
  EXPECT_TRUE(corrupt.source_info.starts_with("ZIP Archive (0.0 MB) -> Warning: Corrupt zip archive: "))
      << corrupt.source_info;
  // Requires some reason after the fixed prefix without pinning libzip's wording.
  EXPECT_GT(corrupt.source_info.size(), std::string("ZIP Archive (0.0 MB) -> Warning: Corrupt zip archive: ").size());
  EXPECT_EQ(corrupt.target_database, "");

  app::AppState empty;
  // A zero-byte .zip, since file() writes nothing: this reason is given exactly.
  app::select_backup_file(empty, file("empty.zip").string());
  EXPECT_EQ(empty.source_info, "ZIP Archive (0.0 MB) -> Warning: Corrupt zip archive: Not a zip archive");

  app::AppState folder_zip;
  // A folder named .zip is still described as an archive, with a warning whose wording is left
  // open.
  app::select_backup_file(folder_zip, (root / "dir.zip").string());
  EXPECT_TRUE(folder_zip.source_info.starts_with("ZIP Archive (0.0 MB) -> Warning: ")) << folder_zip.source_info;
}

// Nothing typed into the path field is opened unless it is a regular file: a FIFO would block
// the window until a writer came, a device would be read without end.
TEST_F(Inspection, AFifoADeviceOrAFolderIsDescribedWithoutBeingRead) {
  // The FIFO has no writer, so opening it for reading would wait; expect_finishes_within turns
  // such a wait into a failure after ten seconds.
  make_fifo(root / "pipe.bak");
  // Shared prefix of the expected texts for odd files under a .zip name; each ends with the
  // platform's text for the error that odd_files records for opening that kind of file.
  const std::string cannot_open = "ZIP Archive (0.0 MB) -> Warning: Cannot open zip file: ";
  struct Case {
    std::string name;
    std::string info;
    std::string target;
  };
  // A FIFO named .bak is still accepted as ready, with the 0.0 MB its metadata gives and a target
  // taken from its name.
  std::vector<Case> cases = {
      {"pipe.bak", "SQL Server Backup File (0.0 MB) -> Direct restore ready.", "pipe"},  // only its metadata is read
  };
  for (const auto& odd : odd_files::cases(1)) {
    if (odd.open_error == 0) continue;  // a ZIP archive has no size bound
    // Each odd kind is made under a .zip name so that the archive branch, which has to open the
    // file, is exercised.
    std::string name = std::string(odd.file_name) + ".zip";
    odd.make(root / name);
    // No target is expected, because no entry could be read.
    cases.push_back({name, cannot_open + platform::os_error_text(odd.open_error), ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own child process with a fresh state; a failed EXPECT inside is
    // reported through run_and_exit's exit status.
    expect_finishes_within(10, [&] {
      app::AppState state;
      app::select_backup_file(state, (root / c.name).string());
      EXPECT_EQ(state.source_info, c.info);
      EXPECT_EQ(state.target_database, c.target);
    });
  }
}

TEST_F(Inspection, ZipArchives) {
  // Three MiB of one byte: the entry is shown as 3.0 MB while the archive on disk stays small, so
  // the archive size comes from size_of.
  std::string big(3 * 1048576, 'z');  // compresses far below its own size
  fs::path ready = root / "Archive.ZIP";
  // The first backup entry sits in a folder and has an upper-case suffix, with a second backup
  // after it: the text names the first one with its folder, and the target drops both the folder
  // and _FULL.
  make_zip(ready, {{"readme.txt", "hi"}, {"Data/", ""}, {"Data/Sales_FULL.BAK", big}, {"second.bak", "x"}});
  app::AppState state;
  app::select_backup_file(state, ready.string());
  EXPECT_EQ(state.source_info, "ZIP Archive (" + size_of(ready) +
                                   " MB) -> Contains: 'Data/Sales_FULL.BAK' (3.0 MB). Auto-extraction ready.");
  EXPECT_EQ(state.target_database, "Sales");

  // Every archive here must give the same warning and leave the target empty: an encrypted backup
  // only, a folder entry ending in .bak/, names whose last extension is not bak, and no entries at
  // all.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  } unusable[] = {
      {"only an encrypted backup", {{"Sales.bak", "secret data", true}}},
      {"only a folder named like a backup", {{"old.bak/", ""}, {"old.bak/readme.txt", "x"}}},
      {"no backup at all", {{"a.txt", "x"}, {"b.bak.txt", "y"}}},
      {"empty archive", {}},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.name);
    fs::path zip = root / "unusable.zip";
    // Removed first because the empty case writes the file by hand instead of through make_zip.
    fs::remove(zip);
    if (c.entries.empty()) {
      // libzip writes nothing for an empty archive: the end-of-central-directory record alone.
      write_file(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    } else {
      make_zip(zip, c.entries);
    }
    app::AppState s;
    s.target_database = "";
    app::select_backup_file(s, zip.string());
    EXPECT_EQ(s.source_info, "ZIP Archive (" + size_of(zip) + " MB) -> Warning: No .bak file found inside ZIP archive");
    EXPECT_EQ(s.target_database, "");
  }

  // The extension is compared after the full Unicode lower-casing: a Kelvin sign lower-cases to k.
  fs::path kelvin = root / "kelvin.zip";
  // The final K of the extension is a Kelvin sign; the entry must still count as a backup, and the
  // text shows its name byte for byte as stored.
  make_zip(kelvin, {{"notes.txt", "x"}, {"Sales.BA\xE2\x84\xAA", "y"}});
  app::AppState k;
  app::select_backup_file(k, kelvin.string());
  EXPECT_EQ(k.source_info, "ZIP Archive (" + size_of(kelvin) +
                               " MB) -> Contains: 'Sales.BA\xE2\x84\xAA' (0.0 MB). Auto-extraction ready.");

  // An encrypted first backup entry is skipped for a later readable one.
  fs::path mixed = root / "mixed.zip";
  // Locked.bak is encrypted and comes first; Open_log.bak is chosen, and cutting its _log suffix
  // gives Open.
  make_zip(mixed, {{"Locked.bak", "x", true}, {"Open_log.bak", "y"}});
  app::AppState m;
  app::select_backup_file(m, mixed.string());
  EXPECT_EQ(m.source_info,
            "ZIP Archive (" + size_of(mixed) + " MB) -> Contains: 'Open_log.bak' (0.0 MB). Auto-extraction ready.");
  EXPECT_EQ(m.target_database, "Open");
}

// Selecting a file changes only the inspected fields; status and log stay as they were.
TEST_F(Inspection, AnEnteredTargetIsKeptAndOnlyTheInspectedFieldsChange) {
  app::AppState state;
  state.status = "some status";
  state.log = {"line"};
  state.target_database = "Typed";
  app::select_backup_file(state, file("Sales_full.bak").string());
  EXPECT_EQ(state.target_database, "Typed");
  EXPECT_EQ(state.status, "some status");
  EXPECT_EQ(state.log, std::vector<std::string>{"line"});

  state.target_database = " \t ";  // blanks only count as empty
  app::select_backup_file(state, file("Sales_full.bak").string());
  EXPECT_EQ(state.target_database, "Sales");
  app::select_backup_file(state, file("Other.bak").string());  // the first file's name stays
  EXPECT_EQ(state.target_database, "Sales");
  // A missing file replaces the description but not the target left by the earlier selection.
  app::select_backup_file(state, (root / "gone.bak").string());
  EXPECT_EQ(state.target_database, "Sales");
  EXPECT_EQ(state.source_info, "File does not exist.");
}

// The window's toolkit sets the C library to the user's locale; the texts still write a point.
TEST_F(Inspection, MegabytesAreWrittenWithAPointInAGermanLocale) {
  // The locale is compiled into the test's own folder and found through LOCPATH, so only localedef
  // and the de_DE source have to be present on the machine.
  const fs::path locales = root / "locales";
  fs::create_directories(locales);
  const std::string make = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << "localedef and the de_DE source (package locales) are needed";
  setenv("LOCPATH", locales.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // Confirms that the locale really writes a comma before the point checks rely on it; without
  // that, they would pass in any locale.
  char comma[16];
  std::snprintf(comma, sizeof comma, "%.1f", 1.5);
  EXPECT_STREQ(comma, "1,5") << "the German locale is in force";

  app::AppState bak;
  app::select_backup_file(bak, file("Sales.bak", 262144).string());
  app::AppState zip;
  // 1572864 bytes is 1.5 MiB, expected in the text as 1.5.
  make_zip(root / "Nightly.zip", {{"Sales.bak", std::string(1572864, 'x')}});
  app::select_backup_file(zip, (root / "Nightly.zip").string());
  // format_megabytes is called while the German locale is still in force.
  const std::string copied = "Copied " + common::format_megabytes(std::uint64_t{1572864}) + " MB.";
  // The C locale and LOCPATH are restored before the checks, so the rest of the process runs in
  // the C locale again.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");

  // 262144 bytes is 0.25 MiB, expected as 0.2 with a point.
  EXPECT_EQ(bak.source_info, "SQL Server Backup File (0.2 MB) -> Direct restore ready.");
  EXPECT_TRUE(zip.source_info.ends_with("-> Contains: 'Sales.bak' (1.5 MB). Auto-extraction ready."))
      << zip.source_info;
  EXPECT_EQ(copied, "Copied 1.5 MB.");
}

// The extension comes from the last component after trailing slashes and a final . are dropped,
// but .. yields none; a name that is only a dot and an extension, or ends in a dot, has none;
// non-ASCII letters are lower-cased too, and an extension that is not valid UTF-8 gives none.
TEST(PathRules, ExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"C:\\backups\\Sales.BAK", "bak"},
      {"/tmp/a.b/Sales", ""},
      {"/tmp/Sales.bak/", "bak"},
      {"/tmp/Sales.bak/.", "bak"},
      {"/tmp/Sales.bak/..", ""},
      {"/", ""},
      {"", ""},
      {".bak", ""},
      {"x.", ""},
      {"x.Zip", "zip"},
      {"x.\xC3\x84", "\xC3\xA4"},
      {"x.\xFF", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::lower_case_extension(c.path), c.extension) << c.path;
}

}  // namespace
