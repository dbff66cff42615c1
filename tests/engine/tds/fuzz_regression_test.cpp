// Replays the fuzz seeds and every input the fuzzer once broke the client with
// (tests/fuzz/regressions), through the same harness as the fuzz target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/fuzz_harness.h"

namespace {

TEST(FuzzRegressions, KeptInputsDecodeWithoutBreakingAnInvariant) {
  std::size_t replayed = 0;
  for (const char* folder : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(FUZZ_DIR) / folder;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(fuzzing::run_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "");
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
