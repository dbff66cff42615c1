// A throw-away MIT Kerberos realm with a running KDC on loopback (tests/support/local_kdc.py),
// for tests of integrated login. Each LocalKdc has its own temporary folder, a KDC on a free
// port and a random master key; everything is stopped and removed when it is destroyed, and
// also when the test process dies (the helper watches its stdin).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testkdc {

// A child process spoken to in lines over its stdin/stdout. Killed when destroyed.
class LineProcess {
 public:
  // Starts argv[0] (searched in PATH) with the current environment; throws on failure.
  explicit LineProcess(const std::vector<std::string>& argv);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  void write_line(const std::string& line);
  // The next line without its newline; nullopt at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes stdin and waits up to `timeout` for the exit, then kills. Returns the exit status or -1.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class LocalKdc {
 public:
  // Builds the realm and starts its KDC; throws std::runtime_error with the reason.
  LocalKdc();
  // Stops the KDC, removes the folder and restores the Kerberos environment of this process.
  ~LocalKdc();
  LocalKdc(const LocalKdc&) = delete;
  LocalKdc& operator=(const LocalKdc&) = delete;

  const std::string& realm() const { return realm_; }
  const std::string& folder() const { return folder_; }

  // A service principal (e.g. "MSSQLSvc/localhost:1433") with a random key, written to `keytab`
  // (default: a new keytab in the folder); returns the keytab path.
  std::string add_service(const std::string& principal, const std::string& keytab = {});
  // A user principal with a random key and a TGT in a private cache; returns the cache ("FILE:...").
  std::string add_user(const std::string& name);
  // A credentials cache name in the realm's folder that holds no ticket.
  std::string empty_ccache() const;

  // Points this process, and the processes it starts from now on, at the realm: KRB5_CONFIG,
  // KRB5RCACHEDIR, and KRB5CCNAME set to `ccache`.
  void use_ccache(const std::string& ccache);

 private:
  std::string command(const std::string& line);

  LineProcess helper_;
  std::string realm_;
  std::string folder_;
  std::string krb5_config_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

// The Python interpreter that has python3-gssapi (the system one), and the support folder.
const char* python();
std::string support_script(const std::string& name);

}  // namespace testkdc
