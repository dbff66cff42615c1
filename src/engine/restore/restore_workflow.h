// The steps of one restore run: local-server test, backup-folder lookup, staging copy,
// existence check, the statements and their quoting. restore_database (restore_worker.h)
// strings them together.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/restore/restore_channel.h"
#include "engine/tds/client.h"
#include "platform/system/file_copy.h"
#include "platform/system/run_files.h"

namespace engine {

// The staging copy is "Orvandelle_Pelvarisco_tmp_<16 random hex digits>.bak": a name of its
// own for every run, so that two runs never share (or delete) one file.
inline constexpr std::string_view STAGING_FILE_PREFIX = "Orvandelle_Pelvarisco_tmp";
inline constexpr std::string_view STAGING_FILE_SUFFIX = ".bak";
// Fresh names tried when the new copy's name is taken, or lost before this run holds the copy.
inline constexpr int STAGING_ATTEMPTS = 10;
inline constexpr std::string_view COMPUTER_NAME_VARIABLE = "COMPUTERNAME";

// A backup source that is there but is no regular file (a folder, a FIFO, a device) ends the
// run at its start: "Cannot read backup file '<path>': not a regular file".
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

inline constexpr float PROGRESS_PREPARING = 5.0f;
inline constexpr float PROGRESS_CONNECTING = 20.0f;
inline constexpr float PROGRESS_STAGING = 30.0f;
inline constexpr float PROGRESS_CHECKING = 35.0f;
inline constexpr float PROGRESS_SINGLE_USER = 45.0f;
inline constexpr float PROGRESS_RESTORING = 65.0f;
inline constexpr float PROGRESS_MULTI_USER = 90.0f;

// The instance's default backup folder, falling back to the registry value of older servers.
inline constexpr std::string_view BACKUP_FOLDER_SQL =
    "DECLARE @d nvarchar(512) = CAST(SERVERPROPERTY('InstanceDefaultBackupPath') AS nvarchar(512)); IF @d IS NULL "
    "OR @d = '' EXEC master.dbo.xp_instance_regread N'HKEY_LOCAL_MACHINE', "
    "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'BackupDirectory', @d OUTPUT; SELECT @d;";

// The backup folder query and the existence check each return one row. A server that sends
// more rows (or result sets) than this is not trusted further: the connection is dropped
// with one of these texts, so that the RESTORE fails with it instead of going on.
inline constexpr std::size_t MAX_LOOKUP_ITEMS = 1000;
inline constexpr std::string_view BACKUP_FOLDER_REPLY_TOO_LONG = "the backup folder query returns more than 1000 rows";
inline constexpr std::string_view EXISTENCE_REPLY_TOO_LONG = "the database existence check returns more than 1000 rows";

// Doubles every "]" (for a name between "[" and "]").
std::string escape_identifier(std::string_view text);
// Doubles every "'" (for a text inside a quoted SQL string).
std::string escape_literal(std::string_view text);

std::string database_exists_sql(std::string_view target);
std::string set_single_user_sql(std::string_view target);
std::string restore_database_sql(std::string_view target, std::string_view restore_from);
std::string set_multi_user_sql(std::string_view target);

// The server text names this machine: ".", "(local)", "localhost", "127.0.0.1", an empty
// host or the computer's name, before any "\instance" or ":port".
bool is_local_server(std::string_view server);

// The server's backup folder (trimmed), or absent when the query fails or yields no usable row
// (a usable one is an absolute path without control characters), or when its reply passes
// MAX_LOOKUP_ITEMS.
std::optional<std::string> find_backup_folder(tds::Client& client);

// A fresh staging file name; each call gives another one.
std::string staging_file_name();

// Where the staging copy `file_name` goes inside the server's backup folder.
std::string staging_destination(std::string_view backup_folder, std::string_view file_name);

// Copies the backup into a new file of the server's backup folder, sending the step's events.
// Returns the copy, held to the run's end (its path is now the path to restore from, and its
// identity tells the file the run made from any other), or absent when the copy failed; a failed
// copy leaves nothing behind.
std::optional<platform::CopiedFile> stage_backup_copy(const std::filesystem::path& backup_path,
                                                      std::string_view backup_folder, RestoreEventSender& events);

// Whether the target database exists; logs "Database existence check error: {}" itself when
// the query cannot be run, and then answers false.
bool database_exists(tds::Client& client, std::string_view target, RestoreEventSender& events);

}  // namespace engine
