#include "app/core/task_runner.h"

#include <utility>

#include "common/crash.h"
#include "common/overloaded.h"
#include "engine/connection/database_list.h"

namespace app {
namespace {

// The text of a connection test or database list whose work failed unexpectedly: the crash hook
// has recorded the failure, and the result still arrives, so that the program does not stay busy.
constexpr const char* REQUEST_STOPPED_UNEXPECTEDLY_TEXT = "The request stopped unexpectedly.";

template <class ResultMessage>
void list_databases(ConnectionInputs inputs, TaskRunner& runner) {
  engine::DatabaseListResult result = common::fail(REQUEST_STOPPED_UNEXPECTEDLY_TEXT);
  try {
    result = engine::list_user_databases(inputs.server, inputs.user, inputs.password, inputs.windows_auth);
  } catch (...) {
    common::run_crash_hook(common::describe_current_exception());
  }
  inputs = {};
  runner.deliver(ResultMessage{std::move(result)});
}

void follow_restore(engine::RestoreEventReceiver& receiver, TaskRunner& runner) {
  bool finished = false;
  try {
    while (std::optional<engine::RestoreEvent> event = receiver.receive()) {
      if (std::holds_alternative<engine::RestoreFinished>(*event)) finished = true;
      std::visit([&](auto& e) { runner.deliver(Message(std::move(e))); }, *event);
    }
  } catch (...) {
    common::run_crash_hook(common::describe_current_exception());
  }
  // The worker ended without its outcome (an unexpected failure there): say so instead of leaving
  // the program in the restoring state for good.
  if (!finished) runner.deliver(RestoreFinished{common::fail(RESTORE_STOPPED_UNEXPECTEDLY_TEXT)});
}

}  // namespace

void run_task(Task task, TaskRunner& runner) {
  std::visit(common::Overloaded{
                 [](NoTask&) {},
                 [&](BrowseForBackup&) { runner.browse_for_backup(); },
                 [&](TestConnectionTask& t) {
                   runner.start_in_background(
                       [inputs = std::move(t.inputs), &runner]() mutable {
                         list_databases<TestConnectionFinished>(std::move(inputs), runner);
                       });
                 },
                 [&](FetchDatabasesTask& t) {
                   runner.start_in_background([inputs = std::move(t.inputs), &runner]() mutable {
                     list_databases<DatabasesListed>(std::move(inputs), runner);
                   });
                 },
                 [&](RestoreEventStream& t) {
                   runner.start_in_background([receiver = std::move(t.receiver), &runner]() mutable {
                     if (receiver) follow_restore(*receiver, runner);
                     receiver.reset();
                   });
                 },
                 [&](CopyToClipboard& t) { runner.copy_to_clipboard(std::move(t.text)); },
                 [&](DeliverMessage& t) { runner.deliver(std::move(t.message)); },
                 [&](ErrorBeep&) { runner.beep(); },
             },
             task);
}

}  // namespace app
