// Every user action, task result and restore event reaches `update` as one Message.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "engine/connection/database_list.h"
#include "engine/restore/restore_events.h"

namespace app {

// Every message type defaults operator== so that Message as a whole can be compared, which
// DeliverMessage in task.h needs because it holds a Message.
struct BackupPathChanged { std::string text; bool operator==(const BackupPathChanged&) const = default; };
struct BrowsePressed { bool operator==(const BrowsePressed&) const = default; };
// BrowseForBackup ends in exactly one of these, so an empty optional is how that single message
// reports that no path came back.
struct BackupFileChosen { std::optional<std::string> path; bool operator==(const BackupFileChosen&) const = default; };
struct ToggleConnectionEditor { bool operator==(const ToggleConnectionEditor&) const = default; };
struct ServerChanged { std::string text; bool operator==(const ServerChanged&) const = default; };
struct WindowsAuthToggled { bool on = false; bool operator==(const WindowsAuthToggled&) const = default; };
struct UserChanged { std::string text; bool operator==(const UserChanged&) const = default; };
struct PasswordChanged { std::string text; bool operator==(const PasswordChanged&) const = default; };
struct TestConnectionPressed { bool operator==(const TestConnectionPressed&) const = default; };
// TestConnectionFinished answers TestConnectionTask and DatabasesListed answers
// FetchDatabasesTask. Both carry the same engine::DatabaseListResult but stay separate types so
// update can tell which button started the listing.
struct TestConnectionFinished {
  engine::DatabaseListResult result;
  bool operator==(const TestConnectionFinished&) const = default;
};
struct ListDatabasesPressed { bool operator==(const ListDatabasesPressed&) const = default; };
struct DatabasesListed {
  engine::DatabaseListResult result;
  bool operator==(const DatabasesListed&) const = default;
};
struct DatabasePicked { std::string text; bool operator==(const DatabasePicked&) const = default; };
struct TargetDatabaseChanged { std::string text; bool operator==(const TargetDatabaseChanged&) const = default; };
// Sent both by the button and at start-up, when boot queues it as start_up_message for
// DeliverMessage.
struct RestorePressed { bool operator==(const RestorePressed&) const = default; };
using RestoreLog = engine::RestoreLog;            // text, without time stamp
using RestoreProgress = engine::RestoreProgress;  // percent (32-bit float), status text
using RestoreFinished = engine::RestoreFinished;  // success or error text
struct CopyLog { bool operator==(const CopyLog&) const = default; };

using Message = std::variant<BackupPathChanged, BrowsePressed, BackupFileChosen, ToggleConnectionEditor, ServerChanged,
                             WindowsAuthToggled, UserChanged, PasswordChanged, TestConnectionPressed,
                             TestConnectionFinished, ListDatabasesPressed, DatabasesListed, DatabasePicked,
                             TargetDatabaseChanged, RestorePressed, RestoreLog, RestoreProgress, RestoreFinished,
                             CopyLog>;

}  // namespace app
