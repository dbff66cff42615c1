// Benchmark (not a test): the client reading one reply cut into packets of one payload byte
// each (every packet its own read), against the same bytes arriving in one read. Replies: a
// column description of 2,000, 8,000 and 32,000 columns, and a row holding a 256 KB PLP value.
// Prints the median of each and the ratio cut / whole, which must not grow with the size.
//   bench_decode_cut [rounds] [largest column count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_harness.h"
#include "bench_common.h"
#include "tds_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tdstest;

// Reads the reply to a batch through the whole client; the number of items read.
std::size_t read_reply(const std::string& bytes, std::size_t piece) {
  const engine::tds::ClientConfig config{"bench", 1433, "master", engine::tds::SqlLogin{"sa", "pw"}};
  auto client = engine::tds::connect_over(std::make_unique<fuzzing::FuzzTransport>(bytes, piece), config, nullptr);
  if (!client.ok() || !(*client)->simple_query("SELECT 1").ok()) return 0;
  std::size_t items = 0;
  for (;;) {
    auto item = (*client)->next_item();
    if (!item.ok()) {
      std::fprintf(stderr, "the reply failed: %s\n", item.error().c_str());
      std::exit(1);
    }
    if (!item.value()) return items;
    ++items;
  }
}

double time_ms(const std::string& bytes, std::size_t piece, std::size_t expected_items) {
  const auto start = Clock::now();
  const std::size_t items = read_reply(bytes, piece);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (items != expected_items) {
    std::fprintf(stderr, "read %zu items instead of %zu\n", items, expected_items);
    std::exit(1);
  }
  return ms;
}

struct Case {
  std::string name;
  std::string tokens;
  std::size_t items;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int largest = argc > 2 ? std::atoi(argv[2]) : 32000;

  std::vector<Case> cases;
  for (int count : {2000, 8000, 32000}) {
    if (count > largest) continue;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("column_" + std::to_string(i));
    cases.push_back({"column description, " + std::to_string(count) + " columns", nvarchar_columns(names) + done(), 1});
  }
  const std::string blob(128 * 1024, 'x');  // 256 KB as UTF-16
  const std::string plp_columns =
      u8(0x81) + u16(1) + u32(0) + u16(1) + u8(0xE7) + u16(0xFFFF) + LATIN1_COLLATION + b_varchar("blob");
  cases.push_back({"one row of a 256 KB PLP value",
                   plp_columns + u8(0xD1) + u64(0xFFFFFFFFFFFFFFFEull) +
                       u32(static_cast<std::uint32_t>(2 * blob.size())) + ucs2(blob) + u32(0) +
                       done(engine::tds::DONE_COUNT, 1),
                   2});

  std::printf("rounds: %d; cut = packets of 1 payload byte, one read each; whole = the same bytes in one read\n",
              rounds);
  for (const Case& c : cases) {
    const std::string cut = reply(c.tokens, 9);
    const std::string whole = reply(c.tokens, 32767);
    std::vector<double> cut_ms, whole_ms;
    for (int i = 0; i < rounds; ++i) {
      cut_ms.push_back(time_ms(cut, 9, c.items));
      whole_ms.push_back(time_ms(whole, whole.size(), c.items));
    }
    const double a = bench::median(cut_ms);
    const double b = bench::median(whole_ms);
    std::printf("%-40s %8zu bytes: cut %10.2f ms, whole %8.2f ms, ratio %8.1f\n", c.name.c_str(), c.tokens.size(), a, b,
                a / b);
    std::fflush(stdout);
  }
  return 0;
}
