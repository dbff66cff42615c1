// The staging copy of a 1 GiB backup: platform::copy_to_new_run_file against `cp`, median
// wall times and their ratio (both write a new file on every run, as the workflow does).
//   bench_copy [SCRATCH_FOLDER] [RUNS]
#include <cstdio>
#include <string>

#include "bench_common.h"
#include "platform/system/file_copy.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path folder = bench::scratch_folder(argc, argv);
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::path source = folder / "source_1GiB.bak";
  if (!fs::exists(source)) bench::write_backup_like_file(source, std::uint64_t{1} << 30);
  fs::path ours_target = folder / "staged_ours.bak";
  fs::path cp_target = folder / "staged_cp.bak";

  auto copy_ours = [&] {
    fs::remove(ours_target);
    return bench::in_child([&]() -> int {
      auto copied = platform::copy_to_new_run_file(source, ours_target);
      if (!copied) {
        std::fprintf(stderr, "copy failed: %s\n", copied.error().text.c_str());
        return 1;
      }
      // Exit status 0 only when exactly 1 GiB (2^30 bytes) was copied; 2 marks a short or long
      // copy and 1 a failed one, so the timing loop can tell them apart from success.
      const bool whole = copied->bytes == (std::uint64_t{1} << 30);
      copied->held.remove();
      return whole ? 0 : 2;
    });
  };
  auto copy_cp = [&] {
    fs::remove(cp_target);
    return bench::program({"cp", source.string(), cp_target.string()});
  };
  // One untimed run of each first; their results are discarded.
  copy_ours();  // warm-up
  copy_cp();

  std::vector<double> ours, cp, ratios;
  // Each run times both copies back to back, and the ratio is taken within that pair. Runs of (2
  // s, 1 s), (3 s, 3 s) and (4 s, 1 s) give ratios 2, 1 and 4, so the median ratio is 2, not
  // median(ours)/median(cp) = 3/1.
  for (int i = 0; i < runs; ++i) {
    bench::Run a = copy_ours();
    bench::Run b = copy_cp();
    if (a.status != 0 || b.status != 0) return 1;
    ours.push_back(a.seconds);
    cp.push_back(b.seconds);
    ratios.push_back(a.seconds / b.seconds);
  }
  std::printf("1 GiB staging copy (same file system)\n");
  std::printf("  copy_to_new_run_file:    median %.3f s\n", bench::median(ours));
  std::printf("  cp:                  median %.3f s\n", bench::median(cp));
  std::printf("  ratio ours/cp:       median %.3f (pairwise, %d runs)\n", bench::median(ratios), runs);
  bench::drop_file(ours_target);
  bench::drop_file(cp_target);
  // Only a folder the program chose itself is removed. A folder given on the command line keeps
  // the 1 GiB source for the next invocation.
  if (argc <= 1) fs::remove_all(folder);
  return 0;
}
