/*
 * Tests for the restore worker. start_restore_worker runs the real workflow, while
 * detail::start_restore_worker_with runs a given body on the same kind of thread. The body reports
 * through request.event_sender, and the channel ends when the thread finishes with the request. A
 * panic in the body runs the crash hook and ends the channel with no finished event. A thread that
 * cannot be created turns into a single finished event carrying the error.
 */
#include "engine/restore/restore_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <vector>

#include "common/crash.h"

#include "restore_test_support.h"

namespace {

using engine::RestoreEvent;
using engine::RestoreFinished;
using engine::RestoreLog;
using engine::RestoreProgress;

using restoretest::drain;

// Every test uses the same login and target database; only the source path and the sender change.
engine::RestoreRequest request_for(std::string source, engine::RestoreEventSender sender) {
  return engine::RestoreRequest{std::move(source), "127.0.0.1:1", "sa", "secret", "Sales", std::move(sender), false};
}

// Whatever the body saw of its own thread.
std::atomic<std::size_t> seen_stack_size{0};
// -1 means the body never managed to read its own attributes.
std::atomic<int> seen_detach_state{-1};

// Records the thread's stack size and detach state from its own pthread attributes. It then sends
// a finished event so drain() ends after exactly one event.
void inspect_own_thread(engine::RestoreRequest& request) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    std::size_t size = 0;
    int detached = -1;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_getdetachstate(&attributes, &detached);
    seen_stack_size = size;
    seen_detach_state = detached;
    pthread_attr_destroy(&attributes);
  }
  request.event_sender.send_finished({});
}

// In a fresh process: the C library hands a new thread a cached stack of an earlier one
// when that is up to four times larger, which would hide the size asked for.
TEST(RestoreWorkerDeathTest, RunsOnADetachedThreadWithA2MiBStack) {
  // With the "threadsafe" style the child re-executes the test binary, so it starts with no stacks
  // cached from earlier threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    auto [sender, receiver] = engine::create_restore_channel();
    engine::detail::start_restore_worker_with(request_for("x.bak", std::move(sender)), inspect_own_thread);
    // Exit code 3 means the events were wrong, and 4 means the attributes were wrong. The stderr
    // line is what EXPECT_EXIT matches.
    if (drain(receiver) != std::vector<RestoreEvent>{RestoreFinished{}}) _exit(3);
    std::fprintf(stderr, "stack %zu detach %d\n", seen_stack_size.load(), seen_detach_state.load());
    // 2 × 1024 × 1024 is the 2097152 in the expected line.
    _exit(seen_stack_size == 2u * 1024 * 1024 && seen_detach_state == PTHREAD_CREATE_DETACHED ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "stack 2097152 detach 1");
}

std::atomic<int> crash_hook_calls{0};
std::string crash_message;
// A report without a message is recorded as an empty string.
void record_crash(const common::CrashReport& report) {
  crash_message = report.message.value_or("");
  ++crash_hook_calls;
}

// Sends two events and then panics, so the test can check that queued events survive the crash.
void fail_unexpectedly(engine::RestoreRequest& request) {
  request.event_sender.send_progress(5.0f, "Preparing backup source file...");
  request.event_sender.send_log("before the failure");
  common::panic("internal failure in the workflow");
}

TEST(RestoreWorker, AnUnexpectedFailureRunsTheCrashHookAndEndsWithoutAnOutcome) {
  // The hook is global; it is cleared again at the end of the test.
  common::set_crash_hook(record_crash);
  auto [sender, receiver] = engine::create_restore_channel();
  engine::detail::start_restore_worker_with(request_for("x.bak", std::move(sender)), fail_unexpectedly);
  std::vector<RestoreEvent> expected = {RestoreProgress{5.0f, "Preparing backup source file..."},
                                        RestoreLog{"before the failure"}};
  EXPECT_EQ(drain(receiver), expected);  // and then the end, without a RestoreFinished
  // The hook has already run once by the time drain() returns.
  EXPECT_EQ(crash_hook_calls.load(), 1);  // the hook ran before the channel closed
  EXPECT_EQ(crash_message, "internal failure in the workflow");
  common::set_crash_hook(nullptr);
}

// The nonexistent ZIP folder makes extraction fail before any connection, so the real workflow
// ends after three events.
TEST(RestoreWorker, TheRealWorkflowEndsWithItsOneOutcome) {
  auto [sender, receiver] = engine::create_restore_channel();
  engine::start_restore_worker(request_for("/nonexistent/folder/backup.zip", std::move(sender)));
  std::vector<RestoreEvent> expected = {
      RestoreProgress{5.0f, "Preparing backup source file..."},
      RestoreLog{"Extracting .bak file from ZIP archive..."},
      RestoreFinished{common::fail(
          std::string("ZIP extraction error: Cannot open zip file: No such file or directory (os error 2)"))},
  };
  EXPECT_EQ(drain(receiver), expected);
}

// The first field of /proc/self/statm is the process's total mapped size in pages; multiplying by
// the page size gives bytes.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// When no thread can be had, the run's only event is the start failure.
TEST(RestoreWorkerDeathTest, AThreadThatCannotStartIsReportedAsTheOutcome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    auto [sender, receiver] = engine::create_restore_channel();
    auto request = request_for("x.bak", std::move(sender));
    std::string expected_text = "Cannot start worker: " + std::string("Resource temporarily unavailable (os error 11)");
    std::vector<RestoreEvent> expected = {RestoreFinished{common::fail(expected_text)}};
    expected.reserve(4);
    // Leave room for small allocations but not for a 2 MiB thread stack.
    rlimit limit{mapped_bytes() + 512 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    engine::start_restore_worker(std::move(request));
    // The first receive must carry the start failure, and the second must find the channel already
    // ended.
    auto first = receiver.receive();
    auto second = receiver.receive();
    // The limit is lifted before any comparison or printing, which may need to allocate.
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_AS, &limit);
    if (!first || second) _exit(4);
    if (!(std::vector<RestoreEvent>{*first} == expected)) {
      // The actual error text is printed to help diagnose a mismatch; the exit code alone decides
      // the result.
      if (auto* f = std::get_if<RestoreFinished>(&*first); f && !f->outcome) {
        std::fprintf(stderr, "got: %s\n", f->outcome.error().c_str());
      }
      _exit(5);
    }
    _exit(0);
  };
  // The empty pattern accepts any stderr output.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
