#include "engine/restore/restore_workflow.h"

#include <utility>

#include "common/text.h"
#include "engine/backup_source/backup_source.h"
#include "engine/connection/connection.h"
#include "engine/connection/database_list.h"
#include "engine/restore/restore_worker.h"
#include "platform/system/environment.h"
#include "platform/system/random_name.h"

namespace engine {
namespace {

std::string double_every(std::string_view text, char quote) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (char c : text) {
    escaped += c;
    if (c == quote) escaped += c;
  }
  return escaped;
}

std::string path_text(const std::filesystem::path& path) { return common::to_valid_utf8(path.native()); }

// The server runs on this machine, so its folder is an absolute path here; anything else
// (".", "C:\\Backup") would put the copy relative to this program's working folder. A control
// character makes the text unusable as a path: a NUL cuts it where the file is opened, while
// the log and the RESTORE would name the whole text.
bool is_usable_backup_folder(std::string_view folder) {
  if (!folder.starts_with('/')) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    auto c = static_cast<unsigned char>(folder[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 (U+0080 to U+009F) is 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < folder.size()) {
      auto next = static_cast<unsigned char>(folder[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Hands each row of the reply being read to `take`. A reply of more than MAX_LOOKUP_ITEMS
// rows, or as many result sets, ends the connection with "Protocol error: {too_long}" and
// gives false; an error while reading ends the reading, and what was taken stands.
template <class Take>
bool read_lookup_rows(tds::Client& client, std::string_view too_long, Take take) {
  std::size_t rows = 0;
  std::size_t result_sets = 0;
  for (;;) {
    auto item = client.next_item();
    if (!item || !item.value()) return true;
    const auto* row = std::get_if<tds::Row>(&*item.value());
    if (++(row ? rows : result_sets) > MAX_LOOKUP_ITEMS) {
      client.abandon(std::string(too_long));
      return false;
    }
    if (row) take(*row);
  }
}

// The server opens the staged copy by its name, which anyone who can write into its folder
// can give to another file meanwhile, or to ours after they changed it. Absent while the path
// names the copy as it was written.
std::optional<std::string> staged_copy_fault(const platform::CopiedFile& copy, std::string_view when) {
  std::string what;
  switch (platform::file_state(copy.held.path(), copy.identity)) {
    case platform::FileState::Unchanged:
      return std::nullopt;
    case platform::FileState::Changed:
      what = "was changed or replaced by another file ";
      break;
    case platform::FileState::Replaced:
      what = "was replaced by another file ";
      break;
    case platform::FileState::Gone:
      what = "was removed or replaced by another file ";
      break;
  }
  return "The staged backup '" + common::to_valid_utf8(copy.held.path()) + "' " + what + std::string(when);
}

// A FIFO or a device would hold the server (or this run's copy) for ever, and a folder is no
// backup: such a source ends the run before anything is sent. A missing path stays the
// server's business, which reads the backup itself.
std::optional<std::string> unreadable_source(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return std::nullopt;
  return "Cannot read backup file '" + path_text(path) + "': " + std::string(NOT_A_REGULAR_FILE);
}

}  // namespace

std::string escape_identifier(std::string_view text) { return double_every(text, ']'); }
std::string escape_literal(std::string_view text) { return double_every(text, '\''); }

// N'...': without it the name is converted to the server's code page first, and a name
// outside that code page (Cyrillic on a Latin-1 server) would never be found.
std::string database_exists_sql(std::string_view target) {
  return "SELECT CAST(DB_ID(N'" + escape_literal(target) + "') AS int);";
}

std::string set_single_user_sql(std::string_view target) {
  return "ALTER DATABASE [" + escape_identifier(target) + "] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;";
}

std::string restore_database_sql(std::string_view target, std::string_view restore_from) {
  return "RESTORE DATABASE [" + escape_identifier(target) + "] FROM DISK = N'" + escape_literal(restore_from) +
         "' WITH REPLACE, RECOVERY, STATS = 5;";
}

std::string set_multi_user_sql(std::string_view target) {
  return "ALTER DATABASE [" + escape_identifier(target) + "] SET MULTI_USER;";
}

bool is_local_server(std::string_view server) {
  std::string_view host = server.substr(0, server.find_first_of("\\:"));
  host = common::trim_white_space(host);
  if (host.empty() || host == "." || host == "(local)" || host == "127.0.0.1" ||
      common::ascii_iequals(host, "localhost")) {
    return true;
  }
  auto computer = platform::computer_name();
  return computer && common::ascii_iequals(host, *computer);
}

std::optional<std::string> find_backup_folder(tds::Client& client) {
  if (!client.simple_query(std::string(BACKUP_FOLDER_SQL))) return std::nullopt;
  std::optional<std::string> folder;
  const bool whole = read_lookup_rows(client, BACKUP_FOLDER_REPLY_TOO_LONG, [&](const tds::Row& row) {
    if (row.values.empty()) return;
    auto text = row.values.front().as_text();
    if (!text) return;
    std::string_view trimmed = common::trim_white_space(*text);
    if (is_usable_backup_folder(trimmed)) folder = std::string(trimmed);
  });
  return whole ? folder : std::nullopt;
}

std::string staging_file_name() {
  // Unpredictable, so that nobody can prepare the name in the server's folder beforehand.
  return std::string(STAGING_FILE_PREFIX) + "_" + platform::random_name_part() + std::string(STAGING_FILE_SUFFIX);
}

std::string staging_destination(std::string_view backup_folder, std::string_view file_name) {
  std::string destination(backup_folder);
  if (!destination.ends_with('/')) destination += '/';
  destination += file_name;
  return destination;
}

std::optional<platform::CopiedFile> stage_backup_copy(const std::filesystem::path& backup_path,
                                                      std::string_view backup_folder, RestoreEventSender& events) {
  std::string destination = staging_destination(backup_folder, staging_file_name());
  events.send_progress(PROGRESS_STAGING, "Copying backup to SQL Server backup folder...");
  if (platform::others_can_replace_files_in(std::string(backup_folder))) {
    events.send_log("Warning: the SQL Server backup folder '" + common::to_valid_utf8(backup_folder) +
                    "' can be written by other users; they could replace the copy while the server reads it.");
  }
  events.send_log("Copying backup to '" + common::to_valid_utf8(destination) + "'...");
  auto copied = platform::copy_to_new_run_file(backup_path, destination);
  // The name was taken, or lost before the copy was held: once more under a fresh name, which
  // the log names too.
  for (int attempt = 1; !copied && copied.error().name_lost && attempt < STAGING_ATTEMPTS; ++attempt) {
    destination = staging_destination(backup_folder, staging_file_name());
    events.send_log("Copying backup to '" + common::to_valid_utf8(destination) + "'...");
    copied = platform::copy_to_new_run_file(backup_path, destination);
  }
  if (!copied) {
    events.send_log("Warning: could not copy to SQL backup folder (" + copied.error().text +
                    "). Restoring directly from the source path.");
    return std::nullopt;
  }
  events.send_log("Copied " + common::format_megabytes(copied->bytes) + " MB.");
  return std::move(copied).value();
}

bool database_exists(tds::Client& client, std::string_view target, RestoreEventSender& events) {
  auto started = client.parameterised_query(database_exists_sql(target));
  if (!started) {
    events.send_log("Database existence check error: " + started.error());
    return false;
  }
  bool exists = false;
  const bool whole = read_lookup_rows(client, EXISTENCE_REPLY_TOO_LONG, [&](const tds::Row& row) {
    if (!row.values.empty() && row.values.front().as_int32()) exists = true;
  });
  return whole && exists;
}

namespace detail {

void run_restore_workflow(RestoreRequest& request) {
  RestoreEventSender& events = request.event_sender;
  const std::string& target = request.database;

  // PrepareSource
  events.send_progress(PROGRESS_PREPARING, "Preparing backup source file...");
  // What killed runs of this user left behind, wherever they made it.
  platform::remove_leftover_run_files();
  std::filesystem::path backup_path = request.source_path;
  std::optional<ExtractedBackup> extraction;  // held until the clean-up
  auto remove_extraction = [&extraction] {
    if (!extraction) return;
    remove_extracted_backup(*extraction);
    extraction.reset();
  };

  // ExtractZip
  if (is_zip_source(request.source_path)) {
    events.send_log("Extracting .bak file from ZIP archive...");
    auto extracted = extract_backup_from_zip(request.source_path);
    if (!extracted) {
      events.send_finished(common::fail("ZIP extraction error: " + extracted.error()));
      return;
    }
    events.send_log("Extracted '" + extracted->entry_name + "' to '" + path_text(extracted->path) + "'.");
    backup_path = extracted->path;
    extraction = std::move(extracted).value();
  } else if (auto unreadable = unreadable_source(backup_path)) {
    events.send_finished(common::fail(std::move(*unreadable)));
    return;
  }
  std::string restore_from = path_text(backup_path);

  // Connect
  events.send_progress(PROGRESS_CONNECTING, "Connecting to SQL Server...");
  events.send_log("Connecting to SQL Server '" + request.server + "' (master)...");
  auto connected = connect_to_server(ConnectionParameters{request.server, request.user, request.password,
                                                          std::string(MASTER_DATABASE), request.windows_auth});
  if (!connected) {
    events.send_finished(common::fail(connected.error().text));
    remove_extraction();
    return;
  }
  ConnectedClient client = std::move(connected).value();

  // LocateBackupFolder, StageCopy: a local server reads the backup from its own folder,
  // where its service account certainly has access.
  std::optional<platform::CopiedFile> staged_copy;
  if (is_local_server(request.server)) {
    auto backup_folder = find_backup_folder(*client);
    if (!backup_folder) {
      events.send_log(
          "Warning: could not determine the SQL Server backup folder. Restoring directly from the source path.");
    } else {
      if (auto copy = stage_backup_copy(backup_path, *backup_folder, events)) {
        restore_from = copy->held.path();
        staged_copy = std::move(copy);
      }
    }
  }

  // CheckDatabase
  events.send_progress(PROGRESS_CHECKING, "Checking database status...");
  bool target_exists = database_exists(*client, target, events);

  // SetSingleUser
  bool single_user_set = false;
  if (!target_exists) {
    events.send_log("Target database [" + target + "] does not exist yet; creating anew.");
  } else {
    events.send_progress(PROGRESS_SINGLE_USER, "Setting [" + target + "] to SINGLE_USER...");
    events.send_log("Terminating existing connections on [" + target + "] (ALTER DATABASE [" + target +
                    "] SET SINGLE_USER WITH ROLLBACK IMMEDIATE)...");
    auto single_user = execute_batch(*client, set_single_user_sql(target));
    if (single_user) {
      single_user_set = true;
      events.send_log("Database [" + target + "] is now in SINGLE_USER mode.");
    } else {
      events.send_log("Warning: Could not set SINGLE_USER: " + single_user.error());
    }
  }

  // RunRestore, only from the copy this run made; and a copy replaced or changed while the
  // server read it makes the run fail, whatever the server answered.
  common::Status restore_result;
  std::optional<std::string> fault;
  if (staged_copy) fault = staged_copy_fault(*staged_copy, "before the RESTORE; nothing was restored.");
  if (fault) {
    restore_result = common::fail(std::move(*fault));
  } else {
    events.send_progress(PROGRESS_RESTORING, "Restoring database [" + target + "]...");
    std::string restore_sql = restore_database_sql(target, restore_from);
    events.send_log("Executing: " + restore_sql);
    restore_result = execute_batch(*client, restore_sql);
    if (staged_copy) {
      fault = staged_copy_fault(*staged_copy, "during the RESTORE; the database may hold that file's data.");
    }
    if (fault) restore_result = common::fail(std::move(*fault));
  }

  // SetMultiUser: whenever the target existed, so that a failed RESTORE does not leave it
  // locked to a single user.
  if (single_user_set || target_exists) {
    events.send_progress(PROGRESS_MULTI_USER, "Resetting [" + target + "] to MULTI_USER...");
    events.send_log("Setting [" + target + "] back to MULTI_USER...");
    auto multi_user = execute_batch(*client, set_multi_user_sql(target));
    if (multi_user) {
      events.send_log("Database [" + target + "] is now in MULTI_USER mode.");
    } else {
      events.send_log("Warning: Could not reset MULTI_USER: " + multi_user.error());
    }
  }

  // CleanUp
  if (staged_copy) staged_copy->held.remove();
  remove_extraction();

  // Finish
  if (restore_result) {
    events.send_finished({});
  } else {
    events.send_finished(common::fail("SQL Restore error: " + restore_result.error()));
  }
  // The connection closes (without a logout) as `client` goes out of scope here.
}

}  // namespace detail

void restore_database(RestoreRequest request) {
  detail::run_restore_workflow(request);
  request.event_sender.release();
}

}  // namespace engine
