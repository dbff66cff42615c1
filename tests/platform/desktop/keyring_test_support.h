// What the keyring tests do with the program: save through the connection editor, and run its
// connection test against the scripted SQL Server peer to see which password it sends.
#pragma once

#include <string>
#include <variant>

#include "app/core/task_runner.h"
#include "app/core/update.h"
#include "app_test_support.h"
#include "test_peer.h"

namespace keyringtest {

using namespace apptest;

inline std::string saved_password_value(const fs::path& settings) {
  for (const auto& line : lines_of(read_file(settings))) {
    if (line.starts_with("password=")) return line.substr(9);
  }
  ADD_FAILURE() << "no password line";
  return {};
}

// The connection editor opened and closed with "Done", which saves.
inline void done(app::AppState& state) {
  state.editing_connection = false;
  (void)app::update(state, app::ToggleConnectionEditor{});
  (void)app::update(state, app::ToggleConnectionEditor{});
}

// "Test Connection" against a peer that takes only `password` for the login "sa", run as the
// runtime runs it. True when the login was taken, that is when the program sent `password`.
inline bool connection_test_logs_in(app::AppState state, const std::string& password) {
  testpeer::Peer peer(R"({"logins": {"sa": )" + testpeer::json_string(password) + "}}");
  state.server = peer.address();
  state.windows_auth = false;
  state.user = "sa";
  RecordingRunner runner;
  app::run_task(app::update(state, app::TestConnectionPressed{}), runner);
  for (auto& message : runner.delivered) (void)app::update(state, std::move(message));
  int logins = 0;
  for (const auto& request : peer.requests()) logins += testpeer::json_string_member(request, "kind") == "login7";
  EXPECT_EQ(logins, 1);
  return std::holds_alternative<app::TestPassed>(state.test_status);
}

}  // namespace keyringtest
