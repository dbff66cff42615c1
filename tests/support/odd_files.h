// What may stand at a file's name instead of a small regular file. A program that opens the
// name without looking would block on the FIFO, read the device without end, take the folder
// for a file or read a huge file whole.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace odd_files {

struct OddFile {
  const char* name;
  const char* file_name;                                   // for tests that make several side by side
  std::function<void(const std::filesystem::path&)> make;  // puts it at the path; its folder exists
  // errno of opening it as a regular file only (platform::open_regular_file); 0 for the file
  // that is too large, which is a regular one.
  int open_error;
};

// `too_large` is the size of the regular file among them, past the bound of the code under
// test; it starts with `head`, so that reading it would show.
inline std::vector<OddFile> cases(std::size_t too_large, const std::string& head = {}) {
  namespace fs = std::filesystem;
  return {
      {"a folder", "folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
      {"a link to a folder", "link_to_folder", [](const fs::path& p) { fs::create_directory_symlink(".", p); }, EISDIR},
      {"a link to /dev/zero", "link_to_dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       EINVAL},
      {"a FIFO", "fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }, EINVAL},
      {"a file too large", "too_large",
       [too_large, head](const fs::path& p) {
         std::ofstream out(p, std::ios::binary);
         out << head << std::string(too_large - head.size(), '#');
       },
       0},
  };
}

}  // namespace odd_files
