// Helpers shared by the restore tests.
#pragma once

#include <vector>

#include "engine/restore/restore_channel.h"

namespace restoretest {

// Every event until the channel closes.
inline std::vector<engine::RestoreEvent> drain(engine::RestoreEventReceiver& receiver) {
  std::vector<engine::RestoreEvent> events;
  while (auto event = receiver.receive()) events.push_back(std::move(*event));
  return events;
}

}  // namespace restoretest
