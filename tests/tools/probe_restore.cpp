// engine-probe restore SOURCE SERVER USER PASSWORD DATABASE WINDOWS_AUTH
// Runs one restore on a worker thread and prints each event as it arrives.
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/text.h"
#include "engine/restore/restore_channel.h"
#include "engine/restore/restore_worker.h"

namespace {

// Accepts 1, true, yes or on in any letter case; any other text means false.
bool parse_flag(const std::string& text) {
  std::string lowered = common::ascii_lower(text);
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

void print(const engine::RestoreEvent& event) {
  // Dispatches on the event's alternative; the last branch covers the remaining type, whose
  // outcome tests as true on success.
  std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, engine::RestoreProgress>) {
          std::printf("PROGRESS %.1f %s\n", static_cast<double>(e.percent), e.status.c_str());
        } else if constexpr (std::is_same_v<T, engine::RestoreLog>) {
          std::printf("LOG %s\n", e.text.c_str());
        } else if (e.outcome) {
          std::printf("FINISHED OK\n");
        } else {
          std::printf("FINISHED ERROR %s\n", e.outcome.error().c_str());
        }
      },
      event);
  // Flushes after every event so a reader on a pipe sees each line as it happens.
  std::fflush(stdout);
}

}  // namespace

int probe_restore(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: engine-probe restore SOURCE SERVER USER PASSWORD DATABASE WINDOWS_AUTH\n");
    return 2;
  }
  // The sender is moved into the request so the worker owns it, while this thread keeps the
  // receiver.
  auto [sender, receiver] = engine::create_restore_channel();
  engine::RestoreRequest request{argv[0], argv[1], argv[2], argv[3], argv[4], std::move(sender), parse_flag(argv[5])};
  engine::start_restore_worker(std::move(request));
  while (auto event = receiver.receive()) print(*event);
  return 0;
}
