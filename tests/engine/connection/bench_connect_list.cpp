// Benchmark (not a test): N rounds of connect, TLS, login, database list and close against
// the test peer, by our client and by FreeTDS tsql. Prints the median of each and the ratio.
//   bench_connect_list [N]
// Our client is timed as the program uses it, in process (list_user_databases, a new
// connection each time). tsql can only be timed as a whole process, so its start-up alone
// (loading its libraries: tsql -C) is measured too and taken off. The whole-process times of
// engine-probe list and tsql are printed as well; they include each process's one-time costs
// (library loading, TLS library initialisation).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/connection/database_list.h"
#include "test_peer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// Runs argv with stdin from `input` and stdout/stderr to `output`; returns the exit status.
int run(const std::vector<std::string>& argv, const std::string& input, const std::string& output,
        const std::vector<std::string>& extra_environment) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment_text(extra_environment);
  for (char** e = environ; *e; ++e) environment_text.emplace_back(*e);
  std::vector<char*> environment;
  for (std::string& e : environment_text) environment.push_back(e.data());
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::string databases;
  for (int i = 0; i < 20; ++i) databases += std::string(i ? ", " : "") + "\"database_" + std::to_string(i) + "\"";
  testpeer::Peer peer(R"({"logins": {"sa": "Secret#1"}, "databases": [)" + databases + "]}");

  char pattern[] = "/tmp/bench-connect-list-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::string conf = (dir / "freetds.conf").string();
  std::ofstream(conf) << "[global]\n\ttds version = 7.4\n\tencryption = require\n";
  const std::string script = (dir / "script.sql").string();
  std::ofstream(script) << engine::LIST_DATABASES_SQL << "\ngo\nexit\n";
  const std::string output = (dir / "output.txt").string();
  const std::string port = std::to_string(peer.port());

  const std::vector<std::string> tsql = {"tsql", "-H", "127.0.0.1", "-p", port,    "-U",
                                         "sa",   "-P", "Secret#1",  "-D", "master"};
  const std::vector<std::string> tsql_environment = {"FREETDSCONF=" + conf, "LC_ALL=C.UTF-8"};
  const std::vector<std::string> probe = {ENGINE_PROBE_PATH, "list", peer.address(), "sa", "Secret#1", "0"};

  // Both must really list the databases before their times mean anything.
  if (run(tsql, script, output, tsql_environment) != 0 || read_file(output).find("database_19") == std::string::npos) {
    std::fprintf(stderr, "tsql did not list the databases:\n%s\n", read_file(output).c_str());
    return 1;
  }
  if (run(probe, "/dev/null", output, {}) != 0 || read_file(output).find("database_19") == std::string::npos) {
    std::fprintf(stderr, "engine-probe did not list the databases:\n%s\n", read_file(output).c_str());
    return 1;
  }

  const std::vector<std::string> probe_startup = {ENGINE_PROBE_PATH};
  const std::vector<std::string> tsql_startup = {"tsql", "-C"};
  std::vector<double> ours_in_process, ours_process, theirs_process, ours_startup, theirs_startup;
  auto timed = [](auto&& action) {
    const auto start = Clock::now();
    action();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < rounds; ++i) {
    engine::DatabaseListResult listed = common::fail("not run");
    ours_in_process.push_back(
        timed([&] { listed = engine::list_user_databases(peer.address(), "sa", "Secret#1", false); }));
    if (!listed.ok() || listed.value().size() != 20) {
      std::fprintf(stderr, "list failed: %s\n", listed.ok() ? "wrong count" : listed.error().c_str());
      return 1;
    }
    int probe_status = 0, tsql_status = 0;
    ours_process.push_back(timed([&] { probe_status = run(probe, "/dev/null", "/dev/null", {}); }));
    theirs_process.push_back(timed([&] { tsql_status = run(tsql, script, "/dev/null", tsql_environment); }));
    ours_startup.push_back(timed([&] { run(probe_startup, "/dev/null", "/dev/null", {}); }));
    theirs_startup.push_back(timed([&] { run(tsql_startup, "/dev/null", "/dev/null", tsql_environment); }));
    if (probe_status != 0 || tsql_status != 0) {
      std::fprintf(stderr, "a run failed (engine-probe %d, tsql %d)\n", probe_status, tsql_status);
      return 1;
    }
  }
  std::filesystem::remove_all(dir);

  const double ours = median_ms(ours_in_process);
  const double theirs = median_ms(theirs_process) - median_ms(theirs_startup);
  std::printf("connections per client: %d (connect, TLS 1.2, login, database list of 20, close)\n", rounds);
  std::printf("ours, list_user_databases in process:    %8.2f ms per connection\n", ours);
  std::printf("tsql, whole process minus its start-up:  %8.2f ms per connection\n", theirs);
  std::printf("ratio ours / tsql:                       %8.3f (%s)\n", ours / theirs,
              ours <= theirs ? "no slower" : "SLOWER");
  std::printf(
      "whole processes: engine-probe list %.2f ms (start-up alone %.2f ms), tsql %.2f ms (start-up alone %.2f ms), "
      "ratio %.3f\n",
      median_ms(ours_process), median_ms(ours_startup), median_ms(theirs_process), median_ms(theirs_startup),
      median_ms(ours_process) / median_ms(theirs_process));
  return ours <= theirs ? 0 : 2;
}
