// libFuzzer entry point: a crash, a sanitizer report or a broken invariant stops the run.
#include <cstdio>

#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string problem = fuzzing::run_input(bytes, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
