/*
 * Tests for the restore event channel, made as a sender and receiver pair by
 * create_restore_channel. The sender queues progress, log and finished events in order. receive()
 * blocks until an event or the channel's end arrives and returns an empty optional once the sender
 * is released, destroyed or replaced and the queue is drained. Sends after release, or after the
 * receiver is gone, are dropped without blocking.
 */
#include "engine/restore/restore_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "restore_test_support.h"

namespace {

using engine::RestoreEvent;
using engine::RestoreFinished;
using engine::RestoreLog;
using engine::RestoreProgress;

using restoretest::drain;

TEST(RestoreChannel, QueuedEventsArriveInOrderAndTheEndFollowsTheOutcome) {
  auto [sender, receiver] = engine::create_restore_channel();
  sender.send_progress(5.0f, "Preparing backup source file...");
  sender.send_log("first");
  sender.send_progress(20.0f, "Connecting to SQL Server...");
  // A finished event does not end the channel by itself; only release() does, so the outcome and
  // the end are separate steps.
  sender.send_finished(common::fail(std::string("boom")));
  sender.release();
  sender.send_log("after release");  // a released sender drops everything

  std::vector<RestoreEvent> expected = {
      RestoreProgress{5.0f, "Preparing backup source file..."},
      RestoreLog{"first"},
      RestoreProgress{20.0f, "Connecting to SQL Server..."},
      RestoreFinished{common::fail(std::string("boom"))},
  };
  // drain() reads until receive() returns empty, so this comparison also proves the channel closed
  // after exactly four events.
  EXPECT_EQ(drain(receiver), expected);
  EXPECT_FALSE(receiver.receive());  // the end stays the end
}

TEST(RestoreChannel, TheReceiverSleepsUntilTheSenderSendsOrGoes) {
  auto [sender, receiver] = engine::create_restore_channel();
  // The sender is moved into the thread's function, so the only live sender belongs to the worker
  // thread.
  std::thread worker([sender = std::move(sender)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      sender.send_log(std::to_string(i));
      // Pausing every hundred sends lets the receiver empty the queue and block, so both the
      // waiting path and the queued path are exercised.
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.send_finished({});
  });  // the sender is destroyed with the thread's function: that closes the channel
  auto events = drain(receiver);
  worker.join();
  // 1000 logs plus the one finished event.
  ASSERT_EQ(events.size(), 1001u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(std::get<RestoreLog>(events[i]).text, std::to_string(i));
  EXPECT_EQ(std::get<RestoreFinished>(events.back()).outcome, common::Status{});
}

TEST(RestoreChannel, SendsAfterTheReceiverWentAreDropped) {
  auto [sender, receiver] = engine::create_restore_channel();
  sender.send_log("queued");
  { auto gone = std::move(receiver); }
  sender.send_log("dropped");
  sender.send_finished({});  // no report, no block
  sender.release();
  // The original receiver was left empty by the move, so it returns nothing at once instead of
  // blocking.
  EXPECT_FALSE(receiver.receive());  // a moved-from receiver has nothing
}

TEST(RestoreChannel, EachRunHasItsOwnChannel) {
  auto [first_sender, first_receiver] = engine::create_restore_channel();
  auto [second_sender, second_receiver] = engine::create_restore_channel();
  first_sender.send_log("first run");
  first_sender.release();
  second_sender.send_log("second run");
  second_sender.release();
  // The second channel is drained first: had the two runs shared a queue, "first run" would arrive
  // ahead of it.
  EXPECT_EQ(drain(second_receiver), std::vector<RestoreEvent>{RestoreLog{"second run"}});
  EXPECT_EQ(drain(first_receiver), std::vector<RestoreEvent>{RestoreLog{"first run"}});
}

TEST(RestoreChannel, MoveAssignmentClosesTheOldChannel) {
  auto [old_sender, old_receiver] = engine::create_restore_channel();
  auto [new_sender, new_receiver] = engine::create_restore_channel();
  old_sender.send_log("old");
  // Assigning over a sender ends the channel it held. Events already queued there are still
  // delivered before that end.
  old_sender = std::move(new_sender);  // the old channel closes, behind its queued event
  EXPECT_EQ(drain(old_receiver), std::vector<RestoreEvent>{RestoreLog{"old"}});
  old_sender.send_log("new");
  old_sender.release();

  // A default-constructed receiver must accept a moved-in one and then read that channel's events.
  engine::RestoreEventReceiver receiver;
  receiver = std::move(new_receiver);
  EXPECT_EQ(drain(receiver), std::vector<RestoreEvent>{RestoreLog{"new"}});
}

}  // namespace
