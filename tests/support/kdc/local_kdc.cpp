/*
 * Runs a helper program as a child process spoken to in newline-ended lines, and builds a
 * throw-away Kerberos realm on top of it. LineProcess forks the child with its stdin and stdout on
 * two pipes. It buffers reads until a newline appears, and on finish it closes stdin, waits up to
 * a deadline and then kills. LocalKdc waits for the helper's first "ready" line and takes the
 * realm, folder and config path from it. It saves the Kerberos environment variables and points
 * them at the realm; its destructor stops the helper before putting them back.
 */
#include "local_kdc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testkdc {
namespace {

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Every variable the constructor sets or unsets is in this list, so the destructor restores each
// one.
const char* const kKerberosVariables[] = {"KRB5_CONFIG", "KRB5CCNAME", "KRB5RCACHEDIR", "KRB5_KTNAME",
                                          "KRB5_CLIENT_KTNAME"};

}  // namespace

const char* python() { return ORV_TEST_PYTHON; }

std::string support_script(const std::string& name) { return std::string(ORV_TEST_SUPPORT_DIR) + "/" + name; }

LineProcess::LineProcess(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps these ends out of other programs; the dup2 copies on 0 and 1 lose the flag, so
  // only they survive execvp.
  if (pipe2(to_child, O_CLOEXEC) != 0) throw system_error("pipe");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw system_error("pipe");
  }
  // Built before fork, so the child only calls prctl, dup2, execvp and _exit.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw system_error("fork");
  if (pid_ == 0) {
    // The child goes when the test goes, even if the test is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // leaves at once.
    if (getppid() != parent) _exit(127);
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Without these closes the child would never see end of input, and read_line would never see end
  // of output.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

LineProcess::~LineProcess() { finish(std::chrono::seconds(10)); }

void LineProcess::write_line(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t sent = 0;
  // A partial write resumes at `sent`; EINTR retries, and a zero or failing write throws.
  while (sent < data.size()) {
    const ssize_t n = ::write(in_, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw system_error("writing to a helper process");
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> LineProcess::read_line(std::chrono::milliseconds timeout) {
  // One deadline for the whole call, so waiting over several reads counts against a single
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // After end of output, lines already buffered are still returned; a last piece without a
    // newline never is.
    if (out_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error closes the pipe and loops, so buffered lines are drained
    // first.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int LineProcess::finish(std::chrono::milliseconds timeout) {
  // Closing stdin is what tells the helper to exit.
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ <= 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pid_t done = 0;
  // Polls every 10 ms; a waitpid error (-1) also ends the loop.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still running at the deadline: kill it, then reap it with a blocking wait.
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  // -1 after a kill, a death by signal or a failed waitpid.
  return (done > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

LocalKdc::LocalKdc() : helper_({python(), support_script("local_kdc.py")}) {
  const auto ready = helper_.read_line(std::chrono::seconds(60));
  if (!ready) throw std::runtime_error("the local KDC helper said nothing");
  std::istringstream words(*ready);
  std::string tag, port;
  // Expects "ready <realm> <folder> <krb5_config> <port>"; a missing word leaves its string empty.
  words >> tag >> realm_ >> folder_ >> krb5_config_ >> port;
  if (tag != "ready" || krb5_config_.empty()) throw std::runtime_error("the local KDC did not start: " + *ready);

  // Saved before any setenv; an absent variable is kept as nullopt so it is unset again later.
  for (const char* name : kKerberosVariables) {
    const char* value = std::getenv(name);
    saved_environment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  setenv("KRB5_CONFIG", krb5_config_.c_str(), 1);
  setenv("KRB5RCACHEDIR", folder_.c_str(), 1);
  // Never the developer's own tickets or keys.
  setenv("KRB5CCNAME", empty_ccache().c_str(), 1);
  unsetenv("KRB5_KTNAME");
  unsetenv("KRB5_CLIENT_KTNAME");
}

LocalKdc::~LocalKdc() {
  // The helper stops first, so the realm is gone before the old environment returns.
  helper_.finish(std::chrono::seconds(10));
  for (const auto& [name, value] : saved_environment_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::string LocalKdc::command(const std::string& line) {
  helper_.write_line(line);
  const auto answer = helper_.read_line();
  if (!answer) throw std::runtime_error("the local KDC helper did not answer \"" + line + "\"");
  // rfind at position 0 only tests the prefix: "ok FILE:/x" returns "FILE:/x".
  if (answer->rfind("ok ", 0) != 0) throw std::runtime_error("local KDC, \"" + line + "\": " + *answer);
  return answer->substr(3);
}

std::string LocalKdc::add_service(const std::string& principal, const std::string& keytab) {
  return command("service " + principal + (keytab.empty() ? "" : " " + keytab));
}

std::string LocalKdc::add_user(const std::string& name) { return command("user " + name); }

std::string LocalKdc::empty_ccache() const { return "FILE:" + folder_ + "/no-ticket.ccache"; }

void LocalKdc::use_ccache(const std::string& ccache) { setenv("KRB5CCNAME", ccache.c_str(), 1); }

}  // namespace testkdc
