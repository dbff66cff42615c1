/*
 * Tests for run_task, which takes each Task variant and either passes it to the window runner,
 * follows a restore event stream or runs a connection task. A RecordingRunner records browses,
 * beeps, clipboard texts, delivered messages and background starts so each outcome can be checked.
 * The restore tests build a channel, wrap its receiver in a RestoreEventStream and check the order
 * of delivered messages. They also check the failure that is delivered when the channel closes
 * without an outcome. The connection tests aim at a refused loopback port so each task fails
 * quickly.
 */
#include "app/core/task_runner.h"

#include <thread>

#include "app_test_support.h"
#include "engine/restore/restore_channel.h"

namespace {

using namespace apptest;

// NoTask records nothing; each window task maps to exactly one record, and none of them starts
// background work.
TEST(RunTask, WindowTasksGoToTheRunnerAndNoTaskDoesNothing) {
  RecordingRunner runner;
  app::run_task(app::NoTask{}, runner);
  app::run_task(app::BrowseForBackup{}, runner);
  app::run_task(app::CopyToClipboard{"a\nb"}, runner);
  app::run_task(app::ErrorBeep{}, runner);
  app::run_task(app::DeliverMessage{app::RestorePressed{}}, runner);
  EXPECT_EQ(runner.browses, 1);
  EXPECT_EQ(runner.clipboard, std::vector<std::string>{"a\nb"});
  EXPECT_EQ(runner.beeps, 1);
  EXPECT_EQ(runner.delivered, std::vector<app::Message>{app::RestorePressed{}});
  EXPECT_EQ(runner.background_starts, 0);
}

// Moves the receiver into a shared pointer, the form in which RestoreEventStream is built here.
app::RestoreEventStream stream_of(engine::RestoreEventReceiver receiver) {
  return {std::make_shared<engine::RestoreEventReceiver>(std::move(receiver))};
}

TEST(RestoreEventStream, DeliversEveryEventInOrderUntilTheChannelCloses) {
  auto [sender, receiver] = engine::create_restore_channel();
  // Events sent before the stream runs are kept; the rest come from another thread.
  sender.send_log("first");
  // The sender is moved into the worker; 1 log, 100 progress, 1 finished and 1 log make the 103
  // messages checked below.
  std::thread worker([sender = std::move(sender)]() mutable {
    for (int i = 1; i <= 100; ++i) sender.send_progress(static_cast<float>(i), "step " + std::to_string(i));
    sender.send_finished(common::Status());
    sender.send_log("after the outcome");  // the stream does not stop at RestoreFinished
  });
  RecordingRunner runner;
  app::run_task(stream_of(std::move(receiver)), runner);
  worker.join();
  ASSERT_EQ(runner.delivered.size(), 103u);
  EXPECT_EQ(runner.delivered.front(), app::Message(app::RestoreLog{"first"}));
  for (int i = 1; i <= 100; ++i) {
    EXPECT_EQ(runner.delivered[i], app::Message(app::RestoreProgress{static_cast<float>(i), "step " + std::to_string(i)}));
  }
  EXPECT_EQ(runner.delivered[101], app::Message(app::RestoreFinished{common::Status()}));
  EXPECT_EQ(runner.delivered[102], app::Message(app::RestoreLog{"after the outcome"}));
  // The whole stream is run as one background start.
  EXPECT_EQ(runner.background_starts, 1);
}

TEST(RestoreEventStream, AChannelClosedWithoutAnOutcomeEndsInAFailure) {
  auto [sender, receiver] = engine::create_restore_channel();
  sender.send_log("Connecting...");
  // Drops the sender without any finished event, so the stream itself must append a failed
  // RestoreFinished after the queued log.
  sender.release();
  RecordingRunner runner;
  app::run_task(stream_of(std::move(receiver)), runner);
  EXPECT_EQ(runner.delivered, (std::vector<app::Message>{
                                  app::RestoreLog{"Connecting..."},
                                  app::RestoreFinished{common::fail(app::RESTORE_STOPPED_UNEXPECTEDLY_TEXT)},
                              }));
}

TEST(ConnectionTasks, EachEndsInExactlyOneResultMessage) {
  // Port 1 on loopback refuses at once.
  RecordingRunner runner;
  app::run_task(app::TestConnectionTask{{"127.0.0.1:1", "sa", "pw", false}}, runner);
  app::run_task(app::FetchDatabasesTask{{"127.0.0.1:1", "sa", "pw", false}}, runner);
  ASSERT_EQ(runner.delivered.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<app::TestConnectionFinished>(runner.delivered[0]));
  ASSERT_TRUE(std::holds_alternative<app::DatabasesListed>(runner.delivered[1]));
  const auto& test = std::get<app::TestConnectionFinished>(runner.delivered[0]).result;
  const auto& list = std::get<app::DatabasesListed>(runner.delivered[1]).result;
  ASSERT_FALSE(test.ok());
  // Both tasks got the same inputs, so they must report the same connection error.
  EXPECT_EQ(test, list);
  // Keeps a connection failure apart from the text used for a channel that closed early.
  EXPECT_NE(test.error(), app::RESTORE_STOPPED_UNEXPECTEDLY_TEXT);
}

}  // namespace
