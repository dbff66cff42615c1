// Benchmark (not a test): what the client spends per byte of a reply, for rows of the shapes
// that cost the most per byte, against the database list's own shape (one nvarchar name a row)
// measured in the same run. Every reply is read whole through the client; prints the median
// nanoseconds per reply byte and the ratio to the list's shape, which must stay small.
//   bench_decode_rate [rounds] [reply bytes]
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

// Reads the reply to a batch through the client: the items read, or the error that ended it.
struct Read {
  std::size_t items = 0;
  std::string error;
};
Read read_reply(const std::string& bytes) {
  const engine::tds::ClientConfig config{"bench", 1433, "master", engine::tds::SqlLogin{"sa", "pw"}};
  auto client =
      engine::tds::connect_over(std::make_unique<fuzzing::FuzzTransport>(bytes, bytes.size()), config, nullptr);
  Read read;
  if (!client.ok()) return {0, client.error()};
  if (auto started = (*client)->simple_query("SELECT 1"); !started.ok()) return {0, started.error()};
  for (;;) {
    auto item = (*client)->next_item();
    if (!item.ok()) {
      read.error = item.error();
      return read;
    }
    if (!item.value()) return read;
    ++read.items;
  }
}

// `columns` (a COLMETADATA token) then as many copies of `row` as fit in `bytes`.
std::string rows_of(const std::string& columns, const std::string& row, std::size_t bytes) {
  std::string tokens = columns;
  while (tokens.size() + row.size() < bytes) tokens += row;
  return tokens + done(engine::tds::DONE_COUNT, 1);
}

std::string columns_of(int count, const std::string& type_info) {
  std::string columns = u8(0x81) + u16(static_cast<std::uint16_t>(count));
  for (int i = 0; i < count; ++i) columns += u32(0) + u16(1) + type_info + b_varchar("c");
  return columns;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4u << 20;

  struct Case {
    const char* name;
    std::string tokens;
  };
  const Case cases[] = {
      {"database names (nvarchar(128), 12 chars)",
       rows_of(nvarchar_columns({"name"}), nvarchar_row({"SalesArchive"}), bytes)},
      {"4,096 tinyint columns, ROW", rows_of(columns_of(4096, hex("30")), u8(0xD1) + std::string(4096, '\x07'), bytes)},
      {"4,096 nullable int columns, all NULL, NBCROW",
       rows_of(columns_of(4096, hex("26 04")), u8(0xD2) + std::string(512, '\xFF'), bytes)},
      {"4,096 NULLTYPE columns, ROW of 1 byte", rows_of(columns_of(4096, hex("1F")), u8(0xD1), bytes)},
  };

  std::printf("rounds: %d, replies of about %zu bytes, read whole through the client\n", rounds, bytes);
  double reference = 0;
  for (const Case& c : cases) {
    const std::string framed_bytes = reply(c.tokens, 32767);
    std::vector<double> ns_per_byte;
    Read read;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      read = read_reply(framed_bytes);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      ns_per_byte.push_back(ns / static_cast<double>(c.tokens.size()));
    }
    const double per_byte = bench::median(ns_per_byte);
    if (reference == 0) reference = per_byte;
    std::printf("%-46s %8.2f ns/byte, ratio %7.2f, %zu items%s%s\n", c.name, per_byte, per_byte / reference, read.items,
                read.error.empty() ? "" : ", ended by: ", read.error.c_str());
    std::fflush(stdout);
  }
  return 0;
}
