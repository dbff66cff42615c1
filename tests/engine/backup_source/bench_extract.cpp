// Extraction of a deflated backup entry: extract_backup_from_zip against `unzip -p` of the
// same entry into a file, median wall times and their ratio, and the extraction's peak
// memory (RSS of a child process) for a 64 MiB and a 1 GiB entry.
//   bench_extract [SCRATCH_FOLDER] [RUNS]
#include <zip.h>

#include <cstdio>
#include <string>

#include "bench_common.h"
#include "engine/backup_source/backup_source.h"

namespace fs = std::filesystem;

namespace {

// Builds name.zip in folder with one entry, name.bak, of the given size, deflated at level 6. An
// archive that already exists is reused, so repeated runs on a kept scratch folder skip the costly
// build. The uncompressed source is dropped once the archive is closed.
fs::path make_archive(const fs::path& folder, const std::string& name, std::uint64_t size) {
  fs::path zip_path = folder / (name + ".zip");
  if (fs::exists(zip_path)) return zip_path;
  fs::path data = folder / (name + ".bak");
  bench::write_backup_like_file(data, size);
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_source_t* source = zip_source_file(archive, data.c_str(), 0, -1);
  zip_int64_t index = zip_file_add(archive, (name + ".bak").c_str(), source, 0);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  bench::drop_file(data);
  return zip_path;
}

// Extracts in a child process through bench::in_child, so wall time and peak RSS belong to the
// extraction alone. TMPDIR is set to temp only in the child. Afterwards temp is removed and
// recreated, so the extracted copy does not fill the scratch space and each run starts from an
// empty folder.
bench::Run extract_ours(const fs::path& zip_path, const fs::path& temp) {
  bench::Run run = bench::in_child([&]() -> int {
    setenv("TMPDIR", temp.c_str(), 1);
    auto extracted = engine::extract_backup_from_zip(zip_path.string());
    if (!extracted) {
      std::fprintf(stderr, "extraction failed: %s\n", extracted.error().c_str());
      return 1;
    }
    return 0;
  });
  fs::remove_all(temp);
  fs::create_directories(temp);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = bench::scratch_folder(argc, argv);
  // The second argument sets the number of timed runs, 5 when it is absent.
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::path temp = folder / "tmp";
  fs::create_directories(temp);

  struct Size {
    const char* name;
    std::uint64_t bytes;
    bool compare_with_unzip;
  } sizes[] = {{"entry_64MiB", std::uint64_t{64} << 20, false}, {"entry_1GiB", std::uint64_t{1} << 30, true}};

  for (const auto& size : sizes) {
    fs::path zip_path = make_archive(folder, size.name, size.bytes);
    std::printf("%s: archive %.1f MiB\n", size.name, static_cast<double>(fs::file_size(zip_path)) / 1048576.0);
    extract_ours(zip_path, temp);  // warm the page cache
    std::vector<double> ours, unzip, ratios;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
      bench::Run a = extract_ours(zip_path, temp);
      if (a.status != 0) return 1;
      ours.push_back(a.seconds);
      // The peak is the largest RSS in KiB over all timed runs and is printed divided by 1024 as
      // MiB.
      peak = std::max(peak, a.peak_rss_kib);
      // unzip extracts the same entry right after each of our runs, so each ratio pairs two runs
      // under similar cache conditions. The median of these ratios is printed, not the ratio of
      // the two medians.
      if (size.compare_with_unzip) {
        fs::path out = folder / "unzip_out.bak";
        bench::Run b = bench::program({"unzip", "-p", zip_path.string(), std::string(size.name) + ".bak"}, out.string());
        bench::drop_file(out);
        if (b.status != 0) return 1;
        unzip.push_back(b.seconds);
        ratios.push_back(a.seconds / b.seconds);
      }
    }
    std::printf("  extract_backup_from_zip: median %.3f s, peak RSS %.1f MiB (limit 32 MiB)\n", bench::median(ours),
                static_cast<double>(peak) / 1024.0);
    if (size.compare_with_unzip) {
      std::printf("  unzip -p > file:         median %.3f s\n", bench::median(unzip));
      std::printf("  ratio ours/unzip:        median %.3f (pairwise, %d runs)\n", bench::median(ratios), runs);
    }
  }
  // The scratch folder is deleted only when none was given. A folder named on the command line
  // keeps its archives, so make_archive can reuse them next time.
  if (argc <= 1) fs::remove_all(folder);
  return 0;
}
