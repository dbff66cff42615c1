/*
 * Runs the scripted Python test peer as a child process, one per Peer, and reads back what it
 * recorded. The constructor writes the scenario and an empty record file into a private temporary
 * folder. It then spawns python3 with the peer script and waits for a "PORT n" line on a pipe
 * before returning, keeping a second pipe open as the child's standard input, which the peer
 * watches. requests() and statements() re-read the record file on every call, and statements()
 * takes the "sql" member of each line with a small JSON reader that walks only as far as it needs.
 * json_string escapes text the other way, for building scenarios, and the destructor closes the
 * lifeline, kills and reaps the child and deletes the folder.
 */
#include "test_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/text.h"

// Declared so that posix_spawn can hand this process's environment to the child unchanged.
extern char** environ;

namespace testpeer {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir(const char* prefix) {
  // mkdtemp rewrites the six trailing X's in place and creates the folder, which is why the
  // writable buffer from pattern.data() is passed.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("test peer: mkdtemp failed: ") + std::strerror(errno));
  }
  return pattern;
}

// One certificate per test process: the first peer makes it, later peers reuse it.
const fs::path& certificate_dir() {
  // Held in a function-local static, so it is created on the first call and its destructor removes
  // the certificate folder at program exit.
  struct Dir {
    fs::path path = make_temp_dir("testpeer-cert-");
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // If the file cannot be opened, nothing is inserted and the result is an empty string, not an
  // exception.
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Only the flush result is checked; a write that failed earlier also leaves the stream failed
  // here.
  if (!out.flush()) throw std::runtime_error("test peer: cannot write " + path.string());
}

// Skips JSON white space; returns false at the end of the text.
bool skip_ws(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  // Callers rely on a true result before indexing s[i].
  return i < s.size();
}

// Reads exactly four hex digits at s[i..i+4) without moving i, building v one nibble at a time;
// for example, "00e9" gives 0xE9.
bool parse_hex4(const std::string& s, size_t i, uint32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return false;
  }
  return true;
}

// Parses the JSON string starting at s[i] == '"'; leaves i after the closing quote.
bool parse_string(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    // Any other byte, including raw UTF-8, is copied unchanged.
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (!parse_hex4(s, i, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && parse_hex4(s, i + 2, low) && low >= 0xDC00 &&
              low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        common::append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  // The text ended before the closing quote.
  return false;
}

// Skips one JSON value of any kind.
bool skip_value(const std::string& s, size_t& i) {
  if (!skip_ws(s, i)) return false;
  std::string ignored;
  if (s[i] == '"') return parse_string(s, i, ignored);
  if (s[i] == '{' || s[i] == '[') {
    char close = s[i] == '{' ? '}' : ']';
    ++i;
    // An empty container such as {} or [] is consumed at once.
    if (skip_ws(s, i) && s[i] == close) return ++i, true;
    while (true) {
      if (close == '}') {
        if (!skip_ws(s, i) || !parse_string(s, i, ignored)) return false;
        // The index is post-incremented here only after skip_ws has confirmed i is in range.
        if (!skip_ws(s, i) || s[i++] != ':') return false;
      }
      if (!skip_value(s, i) || !skip_ws(s, i)) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == close) return ++i, true;
      return false;
    }
  }
  // Numbers, true, false and null are skipped up to the next comma, closing bracket or space
  // without checking their spelling; only an empty run fails.
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ') ++i;
  return i > start;
}

}  // namespace

// Nested objects and arrays are skipped whole by skip_value, so a "sql" inside them never matches.
// The first top-level member with the key decides the result, and a non-string value there yields
// nullopt. Text after that member is not examined.
std::optional<std::string> json_string_member(const std::string& object, const std::string& key) {
  size_t i = 0;
  if (!skip_ws(object, i) || object[i++] != '{') return std::nullopt;
  if (skip_ws(object, i) && object[i] == '}') return std::nullopt;
  std::string name;
  while (true) {
    if (!skip_ws(object, i) || !parse_string(object, i, name)) return std::nullopt;
    if (!skip_ws(object, i) || object[i++] != ':') return std::nullopt;
    if (!skip_ws(object, i)) return std::nullopt;
    if (name == key) {
      std::string value;
      if (object[i] != '"' || !parse_string(object, i, value)) return std::nullopt;
      return value;
    }
    if (!skip_value(object, i) || !skip_ws(object, i)) return std::nullopt;
    if (object[i] == ',') {
      ++i;
      continue;
    }
    // Anything but a comma after a member, the closing brace included, means the key was not
    // found.
    return std::nullopt;
  }
}

Peer::Peer(const std::string& scenario_json) {
  dir_ = make_temp_dir("testpeer-");
  const fs::path scenario = dir_ / "scenario.json";
  const fs::path record = dir_ / "record.jsonl";
  const fs::path err = dir_ / "stderr.log";
  write_file(scenario, scenario_json);
  // Created empty so that the record file exists before the peer writes to it.
  write_file(record, "");
  const std::string cert_dir = certificate_dir().string();

  int lifeline[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Both pipes are close-on-exec so the parent's ends do not leak into the child; the dup2 copies
  // onto descriptors 0 and 1 do not carry that flag.
  if (pipe2(lifeline, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("test peer: pipe failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads its standard input from the lifeline pipe, so it sees end of file once every
  // copy of the write end is closed.
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // -E and -s make python ignore PYTHON* environment variables and the user site-packages folder.
  std::vector<std::string> args = {
      "/usr/bin/python3", "-E",         "-s",     TDS_PEER_SCRIPT, "--scenario", scenario.string(), "--record",
      record.string(),    "--cert-dir", cert_dir, "--watch-stdin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Once the parent drops the child's ends, end of file on out[0] means the child has closed its
  // stdout.
  close(lifeline[0]);
  close(out[1]);
  lifeline_fd_ = lifeline[1];
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    close(lifeline_fd_);
    lifeline_fd_ = -1;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error(std::string("test peer: cannot start python3: ") + std::strerror(rc));
  }

  // Wait for "PORT n" on the peer's standard output.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  // The loop stops at the first newline, at end of file, or at the 10-second deadline; poll's
  // timeout is recomputed from the time left on each pass.
  while (line.find('\n') == std::string::npos && !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      ended = true;
    else
      line.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  unsigned long port = 0;
  // rfind with position 0 is a prefix test; for "PORT 51234\n", strtoul stops at the newline and
  // gives 51234, while any other text leaves 0.
  if (line.rfind("PORT ", 0) == 0) port = std::strtoul(line.c_str() + 5, nullptr, 10);
  if (port == 0 || port > 65535) {
    std::string message = "test peer did not start";
    // This is added only when neither a newline nor end of file came, which means the deadline ran
    // out.
    if (!ended && line.find('\n') == std::string::npos) message += " within 10 s";
    // Let the process finish writing its error before reading it.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The peer's own reason, such as "unknown scenario keys: bogus", ends up in the exception
    // text.
    message += ": " + read_file(err);
    close(lifeline_fd_);
    lifeline_fd_ = -1;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error(message);
  }
  // The range check above makes this cast lossless.
  port_ = static_cast<uint16_t>(port);
}

Peer::~Peer() {
  if (lifeline_fd_ >= 0) close(lifeline_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Retries on EINTR so that the killed child is always reaped.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(dir_, ec);
}

std::string Peer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Peer::requests() const {
  // A line still being written has no newline yet and is left for the next call.
  std::vector<std::string> lines;
  const std::string text = read_file(dir_ / "record.jsonl");
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // Empty lines are dropped.
    if (end > start) lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> Peer::statements() const {
  std::vector<std::string> sql;
  for (const auto& line : requests()) {
    // Lines without a string "sql" member, such as the login7 record, are skipped.
    if (auto value = json_string_member(line, "sql")) sql.push_back(*value);
  }
  return sql;
}

std::string Peer::log() const { return read_file(dir_ / "stderr.log"); }

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 0xF];
      out += hex[c & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace testpeer
