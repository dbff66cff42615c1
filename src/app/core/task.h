// What `update` asks the runtime to do next: a value naming the work, carried out by
// run_task (task_runner.h). Every task reports back only through messages.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "app/core/message.h"
#include "engine/restore/restore_channel.h"

namespace app {

// The four inputs of a connection test or a database list, copied when the button is handled
// and handed to list_user_databases exactly as they were typed.
struct ConnectionInputs {
  std::string server;
  std::string user;
  std::string password;
  bool windows_auth = false;
  bool operator==(const ConnectionInputs&) const = default;
};

struct NoTask {
  bool operator==(const NoTask&) const = default;
};
// Shows the open-file dialog; ends in exactly one BackupFileChosen.
struct BrowseForBackup {
  bool operator==(const BrowseForBackup&) const = default;
};
// Lists the server's databases; ends in exactly one TestConnectionFinished.
struct TestConnectionTask {
  ConnectionInputs inputs;
  bool operator==(const TestConnectionTask&) const = default;
};
// Lists the server's databases; ends in exactly one DatabasesListed.
struct FetchDatabasesTask {
  ConnectionInputs inputs;
  bool operator==(const FetchDatabasesTask&) const = default;
};
// Delivers every event of one restore, in order, until its channel closes. Shared ownership
// only keeps the Task copyable; run_task is the one reader.
struct RestoreEventStream {
  std::shared_ptr<engine::RestoreEventReceiver> receiver;
  bool operator==(const RestoreEventStream&) const = default;
};
// Puts the text on the system clipboard (not the primary selection); yields no message.
struct CopyToClipboard {
  std::string text;
  bool operator==(const CopyToClipboard&) const = default;
};
// Delivers one message (the start-up RestorePressed).
struct DeliverMessage {
  Message message;
  bool operator==(const DeliverMessage&) const = default;
};
// The error sound of a failed restore; yields no message.
struct ErrorBeep {
  bool operator==(const ErrorBeep&) const = default;
};

using Task = std::variant<NoTask, BrowseForBackup, TestConnectionTask, FetchDatabasesTask, RestoreEventStream,
                          CopyToClipboard, DeliverMessage, ErrorBeep>;

}  // namespace app
