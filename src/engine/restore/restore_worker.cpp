#include "engine/restore/restore_worker.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "common/crash.h"
#include "platform/system/os_error.h"

namespace engine {

namespace detail {

// The worker's "runtime" is its own thread: every engine call blocks until the server or the
// file system answers, so there is nothing further to build or tear down around the body.
void run_restore_worker_with(RestoreRequest request, RestoreBody body) {
  try {
    body(request);
  } catch (...) {
    // The run is abandoned where it stood (no clean-up, no outcome). The hook runs first;
    // the channel closes afterwards, as the request goes.
    try {
      common::run_crash_hook(common::describe_current_exception());
    } catch (...) {
    }
  }
  // The thread's own OpenSSL state (its random generators) goes now, not at the thread's exit:
  // whoever waits for the channel to close may end the process right after.
  OPENSSL_thread_stop();
  request.event_sender.release();
}

namespace {

constexpr std::size_t WORKER_STACK_SIZE = std::size_t{2} * 1024 * 1024;

struct ThreadStart {
  RestoreRequest request;
  RestoreBody body;
};

void* restore_worker_thread(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  run_restore_worker_with(std::move(start->request), start->body);
  return nullptr;
}

}  // namespace

void start_restore_worker_with(RestoreRequest request, RestoreBody body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(request), body});
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
    if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, restore_worker_thread, start.get());
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    start->request.event_sender.send_finished(common::fail("Cannot start worker: " + platform::os_error_text(error)));
    return;  // the request goes here, closing the channel
  }
  start.release();  // the thread owns it now
}

}  // namespace detail

void run_restore_worker(RestoreRequest request) {
  detail::run_restore_worker_with(std::move(request), detail::run_restore_workflow);
}

void start_restore_worker(RestoreRequest request) {
  detail::start_restore_worker_with(std::move(request), detail::run_restore_workflow);
}

}  // namespace engine
