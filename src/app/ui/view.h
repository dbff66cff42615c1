// The window's content drawn from AppState. The widgets are made once, in named parts (source
// card, target card, action row, activity log, connection editor); render() brings each part in
// line with the state, so focus, cursor, scroll position and an open pick list survive it.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "app/core/app_state.h"
#include "app/core/message.h"

namespace ui {

// Object names of the widgets that send messages or depend on the state.
namespace names {
inline constexpr const char* BACKUP_PATH_INPUT = "backup_path_input";
inline constexpr const char* BROWSE_BUTTON = "browse_button";
inline constexpr const char* SOURCE_INFO = "source_info";
inline constexpr const char* SERVER_SUMMARY = "server_summary";
inline constexpr const char* CHANGE_BUTTON = "change_button";
inline constexpr const char* DATABASE_INPUT = "database_input";
inline constexpr const char* DATABASE_PICK_LIST = "database_pick_list";
inline constexpr const char* LIST_BUTTON = "list_button";
inline constexpr const char* PROGRESS_BAR = "restore_progress_bar";
inline constexpr const char* STATUS_LINE = "status_line";
inline constexpr const char* RESULT_BADGE = "result_badge";
inline constexpr const char* RESTORE_BUTTON = "restore_button";
inline constexpr const char* COPY_LOG_BUTTON = "copy_log_button";
inline constexpr const char* ACTIVITY_LOG = "activity_log";
inline constexpr const char* EDITOR_OVERLAY = "connection_editor_overlay";
inline constexpr const char* CONNECTION_DIALOG = "connection_dialog";
inline constexpr const char* SERVER_INPUT = "server_input";
inline constexpr const char* WINDOWS_AUTH_CHECKBOX = "windows_auth_checkbox";
inline constexpr const char* LOGIN_ROW = "login_row";
inline constexpr const char* LOGIN_INPUT = "login_input";
inline constexpr const char* PASSWORD_INPUT = "password_input";
inline constexpr const char* TEST_STATUS_LINE = "test_status_line";
inline constexpr const char* TEST_CONNECTION_BUTTON = "test_connection_button";
inline constexpr const char* DONE_BUTTON = "done_button";
}  // namespace names

class MainView : public QWidget {
 public:
  using Sender = std::function<void(app::Message)>;

  // Every widget action becomes one message handed to `send`.
  explicit MainView(Sender send, QWidget* parent = nullptr);
  ~MainView() override;

  // Brings every widget in line with the state; sends nothing.
  void render(const app::AppState& state);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace ui
