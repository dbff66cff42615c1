// The scripted SQL Server test peer (tds_peer.py) as a test fixture: one peer process per
// object, listening on 127.0.0.1 at a port of its own. The scenario format is documented at
// the top of tests/support/tds_peer.py.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testpeer {

class Peer {
 public:
  // Starts the peer with the scenario (JSON text) and waits, at most about 10 s, until it
  // listens. Throws std::runtime_error with the peer's error output when it does not start.
  explicit Peer(const std::string& scenario_json);
  // Kills the peer and removes its temporary files.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", the server text a client is given.
  std::string address() const;
  // The peer's record of what it received, one raw JSON object per request, in order:
  // {"kind":"login7",...}, {"kind":"batch","sql":...}, {"kind":"rpc","proc":...,"sql":...}.
  std::vector<std::string> requests() const;
  // The SQL text of every batch and RPC received, in order.
  std::vector<std::string> statements() const;
  // What the peer wrote on its standard error (protocol errors it saw, for instance).
  std::string log() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int lifeline_fd_ = -1;  // the peer exits when this pipe closes, even if we never kill it
  uint16_t port_ = 0;
};

// `text` as a JSON string literal, quotes included, for building scenarios.
std::string json_string(const std::string& text);

// The value of the top-level string member `key` of a JSON object such as a record line;
// nullopt when it is absent, not a string or the text is not valid JSON.
std::optional<std::string> json_string_member(const std::string& object, const std::string& key);

}  // namespace testpeer
