// The three events a restore run sends to the user interface.
#pragma once

#include <string>
#include <variant>

#include "common/result.h"

namespace engine {

struct RestoreLog {
  std::string text;  // one activity-log line, without time stamp
  bool operator==(const RestoreLog&) const = default;
};
struct RestoreProgress {
  float percent = 0;
  std::string status;
  bool operator==(const RestoreProgress&) const = default;
};
struct RestoreFinished {
  common::Status outcome;  // success, or the error text
  bool operator==(const RestoreFinished&) const = default;
};

using RestoreEvent = std::variant<RestoreLog, RestoreProgress, RestoreFinished>;

}  // namespace engine
