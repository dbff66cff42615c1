// One restore run: its request, the workflow, and the thread it runs on.
#pragma once

#include <string>

#include "engine/restore/restore_channel.h"

namespace engine {

struct RestoreRequest {
  std::string source_path;  // trimmed by the caller
  std::string server;       // trimmed by the caller
  std::string user;         // as typed
  std::string password;     // as typed
  std::string database;     // trimmed by the caller
  RestoreEventSender event_sender;
  bool windows_auth = false;
};

// The restore workflow: sends progress, log lines and exactly one RestoreFinished,
// then releases the request (closing the channel).
void restore_database(RestoreRequest request);

// The whole body of a restore worker thread. An exception escaping the workflow runs the
// crash hook and ends the run without a RestoreFinished; the channel closes all the same.
void run_restore_worker(RestoreRequest request);

// Starts run_restore_worker on a new detached thread (2 MiB stack). When the thread cannot
// be started, the run's only event is RestoreFinished "Cannot start worker: {}".
void start_restore_worker(RestoreRequest request);

namespace detail {
// The workflow proper (restore_workflow.cpp). It leaves the request's sender open: the caller
// releases it, so that after an unexpected failure the crash hook still runs before the
// channel closes.
void run_restore_workflow(RestoreRequest& request);

// The worker with another body in place of the workflow: lets the tests check the thread's
// shape and its handling of an unexpected failure.
using RestoreBody = void (*)(RestoreRequest&);
void run_restore_worker_with(RestoreRequest request, RestoreBody body);
void start_restore_worker_with(RestoreRequest request, RestoreBody body);
}  // namespace detail

}  // namespace engine
