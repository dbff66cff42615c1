#include "engine/restore/restore_worker.h"

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "common/crash.h"
#include "platform/system/os_error.h"

namespace engine {

namespace detail {
void run_restore_workflow(RestoreRequest& request);
}

namespace {

constexpr std::size_t WORKER_STACK_SIZE = std::size_t{2} * 1024 * 1024;

void* restore_worker_thread(void* argument) {
  std::unique_ptr<RestoreRequest> request(static_cast<RestoreRequest*>(argument));
  run_restore_worker(std::move(*request));
  return nullptr;
}

}  // namespace

// The worker's "runtime" is this thread itself: every engine call blocks until the server or
// the file system answers, so there is nothing further to build or tear down.
void run_restore_worker(RestoreRequest request) {
  try {
    detail::run_restore_workflow(request);
  } catch (...) {
    // Abandon the run where it stood (no clean-up, no outcome); the hook first, then the
    // channel closes as the request goes.
    try {
      common::run_crash_hook(common::describe_current_exception());
    } catch (...) {
    }
  }
  request.event_sender.release();
}

void start_restore_worker(RestoreRequest request) {
  auto owned = std::make_unique<RestoreRequest>(std::move(request));
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
    if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, restore_worker_thread, owned.get());
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    owned->event_sender.send_finished(common::fail("Cannot start worker: " + platform::os_error_text(error)));
    return;  // the request goes here, closing the channel
  }
  owned.release();  // the thread owns it now
}

}  // namespace engine
