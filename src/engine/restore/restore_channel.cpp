/*
 * Both ends share one mutex-guarded state: the sender appends events and wakes the receiver, and
 * the receiver blocks until an event arrives or the sender is released. Each end clears its own
 * alive flag when released or detached. Sends after the receiver detaches are dropped, and
 * receives after release drain the queue and then return nullopt.
 */
#include "engine/restore/restore_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace engine {
namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<RestoreEvent> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

RestoreEventSender::RestoreEventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

// The channel this sender already holds is released first, so its receiver sees it closed.
RestoreEventSender& RestoreEventSender::operator=(RestoreEventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

RestoreEventSender::~RestoreEventSender() { release(); }

void RestoreEventSender::send(RestoreEvent event) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // The event is discarded once the receiver has detached; the notify happens after the lock is
    // dropped.
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(event));
  }
  state_->wake.notify_one();
}

void RestoreEventSender::send_log(std::string text) { send(RestoreLog{std::move(text)}); }

void RestoreEventSender::send_progress(float percent, std::string status) {
  send(RestoreProgress{percent, std::move(status)});
}

void RestoreEventSender::send_finished(common::Status outcome) { send(RestoreFinished{std::move(outcome)}); }

void RestoreEventSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // The flag is set under the lock, so a receiver waiting in receive() sees it when woken.
    state_->sender_alive = false;
  }
  state_->wake.notify_all();
  state_.reset();
}

RestoreEventReceiver::RestoreEventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

RestoreEventReceiver& RestoreEventReceiver::operator=(RestoreEventReceiver&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

RestoreEventReceiver::~RestoreEventReceiver() { detach(); }

void RestoreEventReceiver::detach() {
  if (!state_) return;
  std::deque<RestoreEvent> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Queued events move into a local and are destroyed when the function returns, after the lock
    // is released.
    dropped.swap(state_->queue);
  }
  state_.reset();
}

std::optional<RestoreEvent> RestoreEventReceiver::receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // The predicate guards against spurious wakeups, and events queued before release are still
  // returned.
  state_->wake.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
  if (state_->queue.empty()) return std::nullopt;
  RestoreEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

std::pair<RestoreEventSender, RestoreEventReceiver> create_restore_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {RestoreEventSender(state), RestoreEventReceiver(state)};
}

}  // namespace engine
