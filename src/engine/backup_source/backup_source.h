// Backup sources: deciding whether a source is a ZIP archive, taking the backup out of one
// into a fresh temporary folder, and removing that file and folder afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/system/run_files.h"

namespace engine {

inline constexpr std::string_view EXTRACTION_FOLDER_PREFIX = "sql_restore_";
inline constexpr std::string_view FALLBACK_BACKUP_NAME = "extracted_backup.bak";

struct ExtractedBackup {
  std::filesystem::path path;  // the written file, directly inside the extraction folder
  std::string entry_name;      // the chosen entry's name as the archive stores it
  // Held until the run's clean-up, so that a run ending early still removes them and no
  // other run takes them for leftovers.
  platform::HeldRunFile held_folder;
  platform::HeldRunFile held_file;
};

// True when the lower-cased source path ends with ".zip".
bool is_zip_source(std::string_view source_path);

// Writes the archive's first ".bak" entry (CRC-32 checked) into a new extraction folder.
// A failure removes the file and the folder it made.
common::Result<ExtractedBackup> extract_backup_from_zip(const std::string& source_path);

// temporary folder / "sql_restore_<ms since 1970>", or when that name is taken
// "sql_restore_<ms>_<random hex>": always a folder this call creates (its parents too), held.
common::Result<platform::HeldRunFile> create_extraction_folder();

// Deletes the file, then its folder. Reports nothing.
void remove_extracted_backup(ExtractedBackup& extracted);

}  // namespace engine
