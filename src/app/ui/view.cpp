/*
 * Builds the main window's widgets once, as parts that each add their widgets to one vertical
 * column and wire every user action to the Sender as one app message. MainView owns the parts
 * through Parts, whose members are constructed in window order, and the connection editor is
 * constructed last as a full-window overlay beside the main content. render() hands the state to
 * each part's refresh in turn, the editor last. Each refresh writes a property only when it
 * differs, so typing, cursor, focus, scroll position and an open pick list are not disturbed.
 */
#include "app/ui/view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "app/core/activity_log.h"
#include "app/ui/styles.h"
#include "app/ui/widgets.h"

namespace ui {
namespace parts {

using Sender = MainView::Sender;

// A click that always sends the same message.
auto sends(const Sender& send, app::Message message) {
  // The lambda holds its own copies of the sender and the message, so the same message can be sent
  // on every click after sends has returned.
  return [send, message] { send(message); };
}

// A button of make_button's kind, named, whose click sends `message`.
QPushButton* message_button(const char* name, const QString& text, int size, int padding_v, int padding_h,
                            int fixed_width, QWidget* parent, const Sender& send, app::Message message) {
  QPushButton* button = make_button(text, size, padding_v, padding_h, fixed_width, parent);
  button->setObjectName(name);
  // With the button as context object, the connection ends when the button is destroyed.
  QObject::connect(button, &QPushButton::clicked, button, sends(send, std::move(message)));
  return button;
}

// A named text input whose every edit sends its whole new text as message M.
template <class M>
QLineEdit* message_input(const char* name, const QString& placeholder, QWidget* parent, const Sender& send) {
  QLineEdit* input = make_input(placeholder, parent);
  input->setObjectName(name);
  // textEdited fires only for the user's edits, not for setText, so writing the state's text back
  // in a refresh sends no message.
  QObject::connect(input, &QLineEdit::textEdited, input, [send](const QString& text) { send(M{text.toStdString()}); });
  return input;
}

// A card in the main column with its title (size 14); returns the column inside it.
QVBoxLayout* titled_card(const char* name, std::string_view title, QWidget* parent, QVBoxLayout* column) {
  QFrame* card = make_card(name, parent);
  // Constructing the layout with the card installs it as the card's layout, which is how callers
  // get the card back through parentWidget().
  auto* inside = new QVBoxLayout(card);
  inside->setContentsMargins(9, 9, 9, 9);  // padding 10, of which the border takes 1
  inside->setSpacing(6);
  inside->addWidget(make_text(title, 14, card));
  column->addWidget(card);
  return inside;
}

QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
  layout->setSpacing(spacing);
  return layout;
}

// Title, backup-path input with its browse button, and the file-information line.
class SourceCard {
 public:
  SourceCard(QWidget* parent, QVBoxLayout* column, const Sender& send) {
    QVBoxLayout* inside = titled_card("source_card", "Source (From)", parent, column);
    // The card is taken back from its layout so that the widgets below become its children.
    QWidget* card = inside->parentWidget();
    backup_path_ = message_input<app::BackupPathChanged>(names::BACKUP_PATH_INPUT,
                                                         QStringLiteral("Backup file (bak, zip)"), card, send);
    QPushButton* browse =
        message_button(names::BROWSE_BUTTON, QStringLiteral("..."), 13, 4, 12, 0, card, send, app::BrowsePressed{});
    QHBoxLayout* path_row = row(6);
    path_row->addWidget(backup_path_, 1);
    path_row->addWidget(browse);
    inside->addLayout(path_row);
    // Made with a limit of two lines, matching the second line that the activity log's least
    // height makes room for.
    source_info_ = make_text({}, 13, card, 2);
    source_info_->setObjectName(names::SOURCE_INFO);
    source_info_->setStyleSheet(muted_text_style());
    inside->addWidget(source_info_);
  }

  void refresh(const app::AppState& state) {
    // set_text leaves an input with the same text untouched; otherwise it blocks the input's
    // signals and moves the cursor to the start.
    set_text(backup_path_, state.source_path);
    source_info_->show_text(common::name_in(state.source_info));
  }

 private:
  QLineEdit* backup_path_;
  WrappedText* source_info_;
};

// Title, the server summary with "Change", and the target database row with its pick list.
class TargetCard {
 public:
  TargetCard(QWidget* parent, QVBoxLayout* column, const Sender& send) {
    QVBoxLayout* inside = titled_card("target_card", "Target (To)", parent, column);
    QWidget* card = inside->parentWidget();

    QHBoxLayout* summary_row = row(0);
    summary_row->addWidget(make_row_label(QStringLiteral("SQL Server:"), 110, card));
    server_summary_ = make_text({}, 13, card, 2);
    server_summary_->setObjectName(names::SERVER_SUMMARY);
    summary_row->addWidget(server_summary_);
    summary_row->addStretch(1);
    summary_row->addWidget(message_button(names::CHANGE_BUTTON, QStringLiteral("Change"), 13, 4, 12, 70, card, send,
                                          app::ToggleConnectionEditor{}));
    inside->addLayout(summary_row);

    QHBoxLayout* database_row = row(6);
    database_row->addWidget(make_row_label(QStringLiteral("Target Database:"), 110, card));
    database_ =
        message_input<app::TargetDatabaseChanged>(names::DATABASE_INPUT, QStringLiteral("Database name"), card, send);
    database_row->addWidget(database_, 1);
    pick_list_ = new PickList(card);
    pick_list_->setObjectName(names::DATABASE_PICK_LIST);
    pick_list_->setFont(font_of_size(13));
    pick_list_->setFixedWidth(130);
    pick_list_->setFixedHeight(line_height(13) + 10);
    pick_list_->setPlaceholderText(QStringLiteral("existing"));
    pick_list_->hide();
    // The lambda captures the combo box itself rather than `this`.
    QComboBox* pick_list = pick_list_;
    QObject::connect(pick_list_, &QComboBox::activated, pick_list_, [send, pick_list](int index) {
      // activated comes from the user's choice, and choosing the same item again sends the message
      // again; an index of -1 sends nothing.
      if (index >= 0) send(app::DatabasePicked{pick_list->itemText(index).toStdString()});
    });
    database_row->addWidget(pick_list_);
    list_ = message_button(names::LIST_BUTTON, QStringLiteral("List"), 13, 4, 10, 70, card, send,
                           app::ListDatabasesPressed{});
    database_row->addWidget(list_);
    inside->addLayout(database_row);
  }

  void refresh(const app::AppState& state) {
    // The whole text is the server's name, quotes and brackets included.
    server_summary_->show_text(common::NamedText{{}, state.server, {}});
    set_text(database_, state.target_database);
    refresh_pick_list(state);
    // The fixed width of 70 is kept, so the row does not shift while busy.
    set_button_text(list_, state.busy ? QStringLiteral("...") : QStringLiteral("List"), 10, true);
    // Both busy and restoring disable List, the same condition that disables Restore.
    set_enabled(list_, !(state.busy || state.restoring));
  }

 private:
  // Options in server order, the picked name as its selection (also when it is not among the
  // options), "existing" without one.
  void refresh_pick_list(const app::AppState& state) {
    // set_shown toggles visibility only when it differs; the list is hidden while there are no
    // databases.
    set_shown(pick_list_, !state.databases.empty());
    bool same = pick_list_->count() == static_cast<int>(state.databases.size());
    // Items are compared one by one with the state; rebuilding only when they differ keeps an open
    // popup and its highlighted item.
    for (int i = 0; same && i < pick_list_->count(); ++i) same = pick_list_->itemText(i) == q(state.databases[i]);
    // Blocks the combo box's signals until the method returns, so clearing, adding and reselecting
    // emit nothing.
    QSignalBlocker block(pick_list_);
    if (!same) {
      pick_list_->clear();
      for (const auto& name : state.databases) pick_list_->addItem(q(name));
    }
    int index = -1;
    QString placeholder = QStringLiteral("existing");
    if (state.selected_database) {
      // Exact and case-sensitive, so "Sales" and "sales" are different options.
      index = pick_list_->findText(q(*state.selected_database), Qt::MatchExactly | Qt::MatchCaseSensitive);
      // Example: "Sales" picked while the options are "Alpha" and "Beta" gives index -1, and
      // "Sales" is shown as the placeholder of the empty selection.
      if (index < 0) placeholder = q(*state.selected_database);
    }
    if (pick_list_->placeholderText() != placeholder) pick_list_->setPlaceholderText(placeholder);
    if (pick_list_->currentIndex() != index) pick_list_->setCurrentIndex(index);
  }

  WrappedText* server_summary_;
  QLineEdit* database_;
  QComboBox* pick_list_;
  QPushButton* list_;
};

// The progress bar of a running restore, then the row of the status line, the result badge and
// the "Restore" button.
class ActionRow {
 public:
  ActionRow(QWidget* parent, QVBoxLayout* column, const Sender& send) {
    progress_ = new QProgressBar(parent);
    progress_->setObjectName(names::PROGRESS_BAR);
    // The state's progress is taken as a percentage, 0 to 100.
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->hide();
    column->addWidget(progress_);

    QHBoxLayout* action_row = row(10);
    column->addLayout(action_row);
    status_ = make_text({}, 13, parent, 2);  // two lines fit beside "Restore"
    status_->setObjectName(names::STATUS_LINE);
    status_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    action_row->addWidget(status_, 1);
    badge_ = new Badge(parent);
    badge_->setObjectName(names::RESULT_BADGE);
    badge_->hide();
    action_row->addWidget(badge_);
    restore_ = message_button(names::RESTORE_BUTTON, QStringLiteral("Restore"), 16, 10, 10, 150, parent, send,
                              app::RestorePressed{});
    action_row->addWidget(restore_);
  }

  void refresh(const app::AppState& state) {
    set_shown(progress_, state.restoring);
    // Clamped to 0..100 and rounded: 47.6 shows 48, -3 shows 0, 130 shows 100.
    float shown = state.progress;
    if (!(shown >= 0.0f)) shown = 0.0f;  // also NaN
    shown = std::min(shown, 100.0f);
    const int value = static_cast<int>(std::lround(shown));
    if (progress_->value() != value) progress_->setValue(value);

    status_->show_text(common::name_in(state.status));
    // For NoResult the badge keeps its last colour and text; the line below only hides it.
    switch (state.last_result) {
      case app::RestoreOutcome::Succeeded:
        badge_->show_outcome(SUCCESS_GREEN, QStringLiteral("OK"));
        break;
      case app::RestoreOutcome::Failed:
        badge_->show_outcome(ERROR_RED, QStringLiteral("X"));
        break;
      case app::RestoreOutcome::NoResult:
        break;
    }
    set_shown(badge_, state.last_result != app::RestoreOutcome::NoResult);
    // The fixed width of 150 is kept, so "Restoring..." does not resize the button or the row.
    set_button_text(restore_, state.restoring ? QStringLiteral("Restoring...") : QStringLiteral("Restore"), 10, true);
    set_enabled(restore_, !(state.busy || state.restoring));
  }

 private:
  QProgressBar* progress_;
  WrappedText* status_;
  Badge* badge_;
  QPushButton* restore_;
};

// The header "Activity log" with the copy button, and the box of log lines below it.
class ActivityLog {
 public:
  ActivityLog(QWidget* parent, QVBoxLayout* column, const Sender& send) {
    QHBoxLayout* header = row(6);
    header->addWidget(make_text("Activity log", 13, parent), 1);
    auto* copy = new QPushButton(parent);
    copy->setObjectName(names::COPY_LOG_BUTTON);
    copy->setIcon(copy_icon());
    copy->setIconSize(QSize(16, 16));
    copy->setFixedSize(32, 24);
    copy->setAutoDefault(false);
    give_primary_look(copy);
    copy->setAccessibleName(QStringLiteral("Copy activity log"));
    // The click only sends CopyLog; the copying itself is left to the message's receiver.
    QObject::connect(copy, &QPushButton::clicked, copy, sends(send, app::CopyLog{}));
    header->addWidget(copy);
    column->addLayout(header);

    // Its height is 130; when the progress bar or a wrapped line needs room it gives up some
    // of it, so that its newest line and its lower edge stay inside the window. Its least height
    // leaves room for the progress bar with a second line in both the file-information line and
    // the server summary, and still shows four log lines.
    QFrame* box = make_card("activity_log_box", parent);
    box->setMinimumHeight(88);
    box->setMaximumHeight(130);
    box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(5, 5, 5, 5);  // padding 6, of which the border takes 1
    area_ = new QScrollArea(box);
    area_->setObjectName(names::ACTIVITY_LOG);
    area_->setFrameShape(QFrame::NoFrame);
    // A resizable widget follows the area's width, so lines wrap to it, and the horizontal bar
    // stays off.
    area_->setWidgetResizable(true);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Applies to the area and to the content widget inside its viewport, so the card's background
    // shows through.
    area_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* content = new QWidget;
    lines_ = new QVBoxLayout(content);
    lines_->setContentsMargins(0, 0, 0, 0);
    lines_->setSpacing(2);
    // The trailing stretch keeps the lines at the top; new labels are inserted before it.
    lines_->addStretch(1);
    area_->setWidget(content);
    box_layout->addWidget(area_);
    QScrollBar* bar = area_->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, bar,
                     [this, bar](int value) { at_end_ = value >= bar->maximum(); });
    QObject::connect(bar, &QScrollBar::rangeChanged, bar, [this, bar](int, int maximum) {
      // When new lines grow the range, the view follows them only if it was at the end, so a user
      // reading older lines is not pulled down.
      if (at_end_) bar->setValue(maximum);
    });
    // Stretch 1 gives the box the column's spare height, up to its maximum of 130.
    column->addWidget(box, 1);
  }
  ActivityLog(const ActivityLog&) = delete;  // its scroll bar's connections hold `this`
  ActivityLog& operator=(const ActivityLog&) = delete;

  // The log only grows between restores, so the existing lines are kept and compared; a line
  // that changed, or fewer lines, mean it was emptied by a new restore, which the box follows to
  // its end again whatever the user scrolled before.
  void refresh(const app::AppState& state) {
    const std::size_t count = state.log.size();
    // Example: 5 labels and a log of 3 lines means emptied; 3 labels and 5 lines that start with
    // the same 3 means two labels are added and nothing is emptied.
    bool emptied = count < labels_.size();
    for (std::size_t i = 0; i < std::min(count, labels_.size()); ++i) {
      const QString before = labels_[i]->text();
      // Each kept label is rewritten, and its text before and after shows whether that line
      // changed.
      show_line(labels_[i], state.log[i]);
      emptied = emptied || labels_[i]->text() != before;
    }
    while (labels_.size() < count) {
      // Parented to the content widget inside the scroll area.
      WrappedText* label = make_text({}, 12, lines_->parentWidget());
      show_line(label, state.log[labels_.size()]);
      // count() - 1 is the position of the trailing stretch, so the label goes just above it.
      lines_->insertWidget(lines_->count() - 1, label);
      labels_.push_back(label);
    }
    while (labels_.size() > count) {
      // Deleting a widget also takes it out of its layout.
      delete labels_.back();
      labels_.pop_back();
    }
    if (emptied) {
      // Setting at_end_ as well makes the next range change, once the new labels are laid out,
      // move the bar to the new maximum.
      at_end_ = true;
      area_->verticalScrollBar()->setValue(area_->verticalScrollBar()->maximum());
    }
  }

 private:
  // The time stamp in front of every line stays whole.
  static void show_line(WrappedText* label, const std::string& line) {
    label->show_text(common::name_in(line, app::LOG_STAMP_SIZE));
  }

  QScrollArea* area_;
  QVBoxLayout* lines_;
  std::vector<WrappedText*> labels_;
  // Starts at the end, so the first lines are followed.
  bool at_end_ = true;
};

// The panel grows with its test line and stays inside the window.
constexpr int TEST_STATUS_LINES = 8;

// The connection editor laid over the whole window: dialog_backdrop holding connection_dialog,
// centred vertically.
class ConnectionEditor {
 public:
  ConnectionEditor(QWidget* view, const Sender& send) {
    // A child of the view rather than of the main content, so it can cover the whole window;
    // Backdrop accepts every mouse press, move and wheel event, so none reaches the widgets below.
    overlay_ = new Backdrop(view);
    overlay_->setObjectName(names::EDITOR_OVERLAY);
    auto* backdrop_layout = new QVBoxLayout(overlay_);
    backdrop_layout->setContentsMargins(20, 20, 20, 20);
    backdrop_layout->setSpacing(0);
    // The stretches above and below the dialog centre it vertically.
    backdrop_layout->addStretch(1);
    auto* dialog = new QFrame(overlay_);
    dialog->setObjectName(names::CONNECTION_DIALOG);
    dialog->setStyleSheet(dialog_style(dialog->objectName()));
    backdrop_layout->addWidget(dialog);
    backdrop_layout->addStretch(1);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(12, 12, 12, 12);  // padding 14, of which the border takes 2
    column->setSpacing(8);
    column->addWidget(make_text("SQL Server connection", 15, dialog));

    QHBoxLayout* server_row = row(0);
    server_row->addWidget(make_row_label(QStringLiteral("Server name:"), 90, dialog));
    server_ = message_input<app::ServerChanged>(names::SERVER_INPUT, QStringLiteral("Server (. or host or host:port)"),
                                                dialog, send);
    server_row->addWidget(server_, 1);
    column->addLayout(server_row);

    windows_auth_ = new QCheckBox(QStringLiteral("Windows authentication"), dialog);
    windows_auth_->setObjectName(names::WINDOWS_AUTH_CHECKBOX);
    windows_auth_->setFont(font_of_size(13));
    QObject::connect(windows_auth_, &QCheckBox::clicked, windows_auth_,
                     [send](bool checked) { send(app::WindowsAuthToggled{checked}); });
    column->addWidget(windows_auth_, 0, Qt::AlignLeft);

    // The login inputs sit in one widget so that Windows authentication can hide them together.
    login_row_ = new QWidget(dialog);
    login_row_->setObjectName(names::LOGIN_ROW);
    auto* login_layout = new QHBoxLayout(login_row_);
    login_layout->setContentsMargins(0, 0, 0, 0);
    login_layout->setSpacing(6);
    login_layout->addWidget(make_row_label(QStringLiteral("Login:"), 90, login_row_));
    login_ = message_input<app::UserChanged>(names::LOGIN_INPUT, QStringLiteral("SQL login"), login_row_, send);
    password_ =
        message_input<app::PasswordChanged>(names::PASSWORD_INPUT, QStringLiteral("Password"), login_row_, send);
    password_->setEchoMode(QLineEdit::Password);
    login_layout->addWidget(login_, 1);
    login_layout->addWidget(password_, 1);
    column->addWidget(login_row_);

    // Up to TEST_STATUS_LINES lines of test result.
    test_status_ = make_text({}, 12, dialog, TEST_STATUS_LINES);
    test_status_->setObjectName(names::TEST_STATUS_LINE);
    test_status_->hide();
    column->addWidget(test_status_);

    QHBoxLayout* button_row = row(0);
    test_connection_ = message_button(names::TEST_CONNECTION_BUTTON, QStringLiteral("Test Connection"), 13, 4, 12, 0,
                                      dialog, send, app::TestConnectionPressed{});
    button_row->addWidget(test_connection_);
    button_row->addStretch(1);
    button_row->addWidget(message_button(names::DONE_BUTTON, QStringLiteral("Done"), 13, 4, 12, 0, dialog, send,
                                         app::ToggleConnectionEditor{}));
    column->addLayout(button_row);
    // Hidden until the state asks for the editor.
    overlay_->hide();
  }

  QWidget* overlay() const { return overlay_; }

  // `main_content` is the main window under the backdrop.
  void refresh(const app::AppState& state, QWidget* main_content) {
    set_text(server_, state.server);
    if (windows_auth_->isChecked() != state.windows_auth) {
      // Blocks toggled as well, so bringing the box in line with the state sends nothing.
      QSignalBlocker block(windows_auth_);
      windows_auth_->setChecked(state.windows_auth);
    }
    set_shown(login_row_, !state.windows_auth);
    set_text(login_, state.user);
    set_text(password_, state.password);
    // For NoTestResult the old text and colour stay; the line below hides them.
    if (const auto* passed = std::get_if<app::TestPassed>(&state.test_status)) {
      test_status_->show_text(common::NamedText{"OK: ", passed->text, {}});
      set_style(test_status_, text_colour_style(SUCCESS_GREEN));
    } else if (const auto* failed = std::get_if<app::TestFailed>(&state.test_status)) {
      test_status_->show_text(common::NamedText{"X: ", failed->text, {}});
      set_style(test_status_, text_colour_style(ERROR_RED));
    }
    set_shown(test_status_, !std::holds_alternative<app::NoTestResult>(state.test_status));
    // Not fixed in width: the width is recomputed from the text with padding 12, so "Testing..."
    // and "Test Connection" each get their own.
    set_button_text(test_connection_, state.busy ? QStringLiteral("Testing...") : QStringLiteral("Test Connection"), 12,
                    false);
    set_enabled(test_connection_, !state.busy);
    // show_over runs only on a change; showing twice in a row would park the policies already set
    // to NoFocus and later restore NoFocus.
    if (state.editing_connection != shown_) show_over(main_content, state.editing_connection);
  }

 private:
  void show_over(QWidget* main_content, bool shown) {
    shown_ = shown;
    if (shown) {
      // Keyboard focus must not reach the main window under the backdrop either.
      QWidget* focused = QApplication::focusWidget();
      // Every focusable widget under the main content gets NoFocus, so Tab cannot reach them;
      // widgets already at NoFocus are not recorded, so restoring leaves them as they were.
      for (QWidget* child : main_content->findChildren<QWidget*>()) {
        if (child->focusPolicy() == Qt::NoFocus) continue;
        parked_focus_.emplace(child, child->focusPolicy());
        child->setFocusPolicy(Qt::NoFocus);
      }
      overlay_->show();
      // Raised above the main content, a sibling made earlier.
      overlay_->raise();
      // Focus moves into the dialog when nothing has focus or the focused widget is now covered;
      // focus held elsewhere stays.
      if (focused == nullptr || main_content->isAncestorOf(focused)) server_->setFocus(Qt::OtherFocusReason);
    } else {
      overlay_->hide();
      // Every recorded widget gets back the policy it had when the editor opened.
      for (auto [child, policy] : parked_focus_) child->setFocusPolicy(policy);
      parked_focus_.clear();
    }
  }

  Backdrop* overlay_;
  QLineEdit* server_;
  QCheckBox* windows_auth_;
  QWidget* login_row_;
  QLineEdit* login_;
  QLineEdit* password_;
  WrappedText* test_status_;
  QPushButton* test_connection_;
  bool shown_ = false;
  std::unordered_map<QWidget*, Qt::FocusPolicy> parked_focus_;
};

// main_column: spacing 10, padding 12.
QVBoxLayout* main_column(QWidget* main_content) {
  // The layout is installed on the main content, which the view resizes by hand.
  auto* column = new QVBoxLayout(main_content);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);
  return column;
}

QLabel* header_logo(QWidget* parent, QVBoxLayout* column) {
  auto* logo = new QLabel(parent);
  logo->setObjectName(QStringLiteral("logo_image"));
  logo->setPixmap(logo_pixmap());
  logo->setFixedSize(140, 34);
  column->addWidget(logo, 0, Qt::AlignLeft);
  return logo;
}

}  // namespace parts

// Members are built in the order of the window, top to bottom, the editor last (on top).
struct MainView::Parts {
  // Members are initialised in declaration order, which is also the order in which they add
  // themselves to the column; column must come before every part, and reordering the members
  // reorders the window.
  Parts(QWidget* view, const Sender& send)
      : main_content(new QWidget(view)),
        column(parts::main_column(main_content)),
        logo(parts::header_logo(main_content, column)),
        source(main_content, column, send),
        target(main_content, column, send),
        actions(main_content, column, send),
        log(main_content, column, send),
        editor(view, send) {
    column->addStretch(0);
  }

  QWidget* main_content;
  QVBoxLayout* column;
  QLabel* logo;
  parts::SourceCard source;
  parts::TargetCard target;
  parts::ActionRow actions;
  parts::ActivityLog log;
  parts::ConnectionEditor editor;
};

// Parts is complete before the guard is installed, and ignore_double_clicks only reaches the
// buttons that exist at that moment; a button made later is not guarded.
MainView::MainView(Sender send, QWidget* parent) : QWidget(parent), parts_(std::make_unique<Parts>(this, send)) {
  // The guard swallows a double-click press and the release that follows it, so a double click
  // reaches a button as one click and sends one message.
  ignore_double_clicks(this);
}

MainView::~MainView() = default;

void MainView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Neither widget is in a layout on the view, so both are sized to the whole view here, and the
  // overlay covers the main content exactly.
  parts_->main_content->setGeometry(rect());
  parts_->editor.overlay()->setGeometry(rect());
}

// Sends nothing: every write in the refreshes is either of a property that emits no message or
// done with signals blocked.
void MainView::render(const app::AppState& state) {
  parts_->source.refresh(state);
  parts_->target.refresh(state);
  parts_->actions.refresh(state);
  parts_->log.refresh(state);
  // The editor is refreshed last, and is given the main content so it can take focus away from the
  // widgets it covers.
  parts_->editor.refresh(state, parts_->main_content);
}

}  // namespace ui
