// The one application state, owned by the user interface's event loop.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app {

inline constexpr const char* NO_FILE_SELECTED_TEXT = "No file selected. Click Browse or drag a .bak / .zip file.";
inline constexpr const char* READY_STATUS_TEXT = "Ready to restore.";

struct TestPassed { std::string text; bool operator==(const TestPassed&) const = default; };
struct TestFailed { std::string text; bool operator==(const TestFailed&) const = default; };
struct NoTestResult { bool operator==(const NoTestResult&) const = default; };
using TestStatus = std::variant<TestPassed, TestFailed, NoTestResult>;

enum class RestoreOutcome { Failed, Succeeded, NoResult };

struct AppState {
  TestStatus test_status = NoTestResult{};
  std::string source_path;
  std::string source_info = NO_FILE_SELECTED_TEXT;
  std::string server = ".";
  std::string user = "sa";
  std::string password;
  std::vector<std::string> databases;
  std::string target_database;
  std::string status = READY_STATUS_TEXT;
  std::vector<std::string> log;
  std::optional<std::string> selected_database;
  float progress = 0.0f;
  bool windows_auth = true;
  bool editing_connection = false;
  bool restoring = false;
  bool busy = false;
  RestoreOutcome last_result = RestoreOutcome::NoResult;
  // The protected password of settings.ini as read, when it did not open at start (password is
  // then empty): saved back unchanged until the password is edited, so that a locked keyring or a
  // missing key does not cost the saved password.
  std::optional<std::string> kept_password_value;
};

}  // namespace app
