// Looking at a chosen backup path: the file-information line and a proposed target name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_state.h"

namespace app {

inline constexpr const char* FILE_MISSING_TEXT = "File does not exist.";
inline constexpr const char* NO_BAK_IN_ZIP_TEXT = "No .bak file found inside ZIP archive";
inline constexpr std::string_view DATABASE_NAME_SUFFIXES[] = {"_backup", "_full", "_diff", "_log", "-backup", "-full"};

// Stores the path as given, describes the file in source_info and, for a .bak file or a ZIP
// archive holding one, proposes a target name when none is entered. Reads only metadata and
// the archive's directory, opens nothing but a regular file, never blocks and never fails.
void select_backup_file(AppState& state, std::string path);

// Fills a blank target_database with the name stripped of its extension and backup suffixes.
void derive_database_name(AppState& state, std::string_view name);

// The last component of a path ("\" and "/" both separate); absent for a path that ends in a
// root or in "..".
std::optional<std::string_view> last_path_component(std::string_view path);
// The lower-cased extension of the path's last component; empty when there is none (no dot,
// only a leading dot, or not valid text).
std::string lower_case_extension(std::string_view path);
// The component without its last dot and what follows; a leading-dot-only name stays whole.
std::string_view file_stem(std::string_view component);

}  // namespace app
