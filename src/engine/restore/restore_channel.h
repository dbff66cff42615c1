// The restore event channel: unbounded, one sender, one receiver. Sends never block;
// once the receiver is gone they are dropped silently. Releasing the sender closes the
// channel behind the events already queued.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/restore/restore_events.h"

namespace engine {

namespace detail {
struct ChannelState;
}

class RestoreEventSender {
 public:
  RestoreEventSender() = default;  // a sender without a channel drops everything
  explicit RestoreEventSender(std::shared_ptr<detail::ChannelState> state);
  RestoreEventSender(RestoreEventSender&&) noexcept = default;
  RestoreEventSender& operator=(RestoreEventSender&& other) noexcept;
  RestoreEventSender(const RestoreEventSender&) = delete;
  RestoreEventSender& operator=(const RestoreEventSender&) = delete;
  ~RestoreEventSender();

  void send(RestoreEvent event);
  void send_log(std::string text);
  void send_progress(float percent, std::string status);
  void send_finished(common::Status outcome);
  // Closes the channel now (as destruction does).
  void release();

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

class RestoreEventReceiver {
 public:
  RestoreEventReceiver() = default;
  explicit RestoreEventReceiver(std::shared_ptr<detail::ChannelState> state);
  RestoreEventReceiver(RestoreEventReceiver&&) noexcept = default;
  RestoreEventReceiver& operator=(RestoreEventReceiver&& other) noexcept;
  RestoreEventReceiver(const RestoreEventReceiver&) = delete;
  RestoreEventReceiver& operator=(const RestoreEventReceiver&) = delete;
  ~RestoreEventReceiver();

  // Waits for the next event; nullopt once the channel is closed and drained.
  std::optional<RestoreEvent> receive();

 private:
  void detach();
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<RestoreEventSender, RestoreEventReceiver> create_restore_channel();

}  // namespace engine
