// Shared parts of the restore benchmarks: a scratch folder, timing a child process with its
// own resource usage, and medians.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
  int status = 0;
};

// Runs `work` in a forked child (its exit status is work's result) and measures the child alone.
inline Run in_child(const std::function<int()>& work) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) _exit(work());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Runs a program with its standard output sent to `output` (when given).
inline Run program(std::vector<std::string> argv, const std::string& output = {}) {
  return in_child([&]() -> int {
    if (!output.empty()) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 126;
      dup2(fd, 1);
      close(fd);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    return 127;
  });
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::filesystem::path scratch_folder(int argc, char** argv) {
  if (argc > 1) {
    std::filesystem::create_directories(argv[1]);
    return argv[1];
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "restore_bench_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Writes `size` bytes that compress roughly like a database backup: pages of low-entropy
// data followed by empty space.
inline void write_backup_like_file(const std::filesystem::path& path, std::uint64_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot create " + path.string());
  std::vector<unsigned char> page(8192);
  std::uint32_t state = 2463534242u;
  for (std::uint64_t written = 0; written < size; written += page.size()) {
    std::fill(page.begin(), page.end(), 0);
    std::size_t used = 1024 + (state >> 20) % 6144;
    for (std::size_t i = 0; i < used; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      page[i] = static_cast<unsigned char>('A' + (state & 0x1f));
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(page.size(), size - written));
    if (std::fwrite(page.data(), 1, n, out) != n) throw std::runtime_error("write failed");
  }
  std::fclose(out);
}

inline void drop_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace bench
