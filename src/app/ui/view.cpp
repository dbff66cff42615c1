#include "app/ui/view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "app/ui/styles.h"

namespace ui {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* make_text(const QString& text, int size, QWidget* parent, bool wrap = false) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // state texts are never markup
  label->setFont(font_of_size(size));
  label->setText(text);
  label->setWordWrap(wrap);
  label->setMinimumHeight(line_height(size));
  // Long texts are cut or wrapped inside their space instead of widening the fixed window.
  label->setMinimumWidth(1);
  return label;
}

QLabel* make_row_label(const QString& text, int width, QWidget* parent) {
  QLabel* label = make_text(text, 13, parent);
  label->setFixedWidth(width);
  label->setStyleSheet(muted_text_style());
  return label;
}

int button_width(const QPushButton* button, int padding_h) {
  return QFontMetrics(button->font()).horizontalAdvance(button->text()) + 2 * padding_h + 2;
}

// A button whose text, text size and padding fix its size, or whose width is fixed.
QPushButton* make_button(const QString& text, int size, int padding_v, int padding_h, int fixed_width,
                         QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(font_of_size(size));
  button->setFixedHeight(line_height(size) + 2 * padding_v);
  button->setFixedWidth(fixed_width > 0 ? fixed_width : button_width(button, padding_h));
  button->setAutoDefault(false);
  return button;
}

QLineEdit* make_input(const QString& placeholder, QWidget* parent) {
  auto* input = new QLineEdit(parent);
  input->setFont(font_of_size(13));
  input->setPlaceholderText(placeholder);
  input->setFixedHeight(line_height(13) + 10);
  input->setMinimumWidth(1);
  return input;
}

void set_text(QLineEdit* input, const std::string& text) {
  const QString value = q(text);
  if (input->text() == value) return;
  QSignalBlocker block(input);
  const int cursor = input->cursorPosition();
  input->setText(value);
  if (input->hasFocus()) input->setCursorPosition(std::min<int>(cursor, static_cast<int>(value.size())));
}

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void set_button_text(QPushButton* button, const QString& text, int padding_h, bool fixed_width) {
  if (button->text() == text) return;
  button->setText(text);
  if (!fixed_width) button->setFixedWidth(button_width(button, padding_h));
}

void set_style(QWidget* widget, const QString& style) {
  if (widget->styleSheet() != style) widget->setStyleSheet(style);
}

void set_shown(QWidget* widget, bool shown) {
  if (widget->isHidden() == shown) widget->setVisible(shown);
}

void set_enabled(QWidget* widget, bool enabled) {
  if (widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

// The result badge: a filled disc 28 across with its text in the middle.
class Badge : public QWidget {
 public:
  explicit Badge(QWidget* parent) : QWidget(parent) {
    setFixedSize(28, 28);
    setFont(font_of_size(12));
  }
  void show_outcome(const QColor& colour, const QString& text) {
    if (colour == colour_ && text == text_) return;
    colour_ = colour;
    text_ = text;
    setAccessibleName(text);
    update();
  }
  QString text() const { return text_; }
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(QRectF(0, 0, 28, 28));
    painter.setPen(WHITE);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QColor colour_;
  QString text_;
};

// The darkened layer under the connection editor. It takes every mouse press, release, double
// click and wheel turn that its panel does not, so nothing underneath can be reached.
class Backdrop : public QWidget {
 public:
  explicit Backdrop(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), BACKDROP_BLACK); }
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
  void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
  void wheelEvent(QWheelEvent* event) override { event->accept(); }
};

// The copy icon: a blue square with a white one 4 to the right and 4 below, both with a white
// border of width 1 and corner radius 1.
QIcon copy_icon() {
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(16, 16) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(WHITE, 1));
  painter.setBrush(ICON_BLUE);
  painter.drawRoundedRect(QRectF(0.5, 0.5, 9, 11), 1, 1);
  painter.setBrush(WHITE);
  painter.drawRoundedRect(QRectF(4.5, 4.5, 9, 11), 1, 1);
  painter.end();
  QIcon icon;
  icon.addPixmap(pixmap, QIcon::Normal);
  icon.addPixmap(pixmap, QIcon::Disabled);
  return icon;
}

QPixmap logo_pixmap() {
  QPixmap logo(QStringLiteral(":/orvandelle/logo.png"));
  if (logo.isNull()) return {};
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap scaled = logo.scaledToHeight(static_cast<int>(std::lround(34 * ratio)), Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(ratio);
  return scaled;
}

QFrame* make_card(const char* name, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(QString::fromLatin1(name));
  card->setStyleSheet(card_style(card->objectName()));
  return card;
}

}  // namespace

struct MainView::Widgets {
  QWidget* main_content = nullptr;
  QLineEdit* backup_path = nullptr;
  QPushButton* browse = nullptr;
  QLabel* source_info = nullptr;
  QLabel* server_summary = nullptr;
  QPushButton* change = nullptr;
  QLineEdit* database = nullptr;
  QComboBox* pick_list = nullptr;
  QPushButton* list = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  Badge* badge = nullptr;
  QPushButton* restore = nullptr;
  QPushButton* copy_log = nullptr;
  QScrollArea* log_area = nullptr;
  QVBoxLayout* log_lines = nullptr;
  std::vector<QLabel*> log_labels;
  bool log_at_end = true;

  Backdrop* overlay = nullptr;
  QLineEdit* server = nullptr;
  QCheckBox* windows_auth = nullptr;
  QWidget* login_row = nullptr;
  QLineEdit* login = nullptr;
  QLineEdit* password = nullptr;
  QLabel* test_status = nullptr;
  QPushButton* test_connection = nullptr;
  QPushButton* done = nullptr;

  bool editor_shown = false;
  std::unordered_map<QWidget*, Qt::FocusPolicy> parked_focus;
};

MainView::MainView(Sender send, QWidget* parent)
    : QWidget(parent), w_(std::make_unique<Widgets>()), send_(std::move(send)) {
  Widgets& w = *w_;
  auto send_fixed = [this](app::Message message) { return [this, message] { send_(message); }; };

  // main_content and main_column
  w.main_content = new QWidget(this);
  auto* column = new QVBoxLayout(w.main_content);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);

  // header_row
  auto* logo = new QLabel(w.main_content);
  logo->setObjectName(QStringLiteral("logo_image"));
  logo->setPixmap(logo_pixmap());
  logo->setFixedSize(140, 34);
  column->addWidget(logo, 0, Qt::AlignLeft);

  // source_card
  QFrame* source_card = make_card("source_card", w.main_content);
  auto* source_column = new QVBoxLayout(source_card);
  source_column->setContentsMargins(9, 9, 9, 9);  // padding 10, of which the border takes 1
  source_column->setSpacing(6);
  source_column->addWidget(make_text(QStringLiteral("Source (From)"), 14, source_card));
  auto* source_row = new QHBoxLayout;
  source_row->setSpacing(6);
  w.backup_path = make_input(QStringLiteral("Backup file (bak, zip)"), source_card);
  w.backup_path->setObjectName(names::BACKUP_PATH_INPUT);
  QObject::connect(w.backup_path, &QLineEdit::textEdited, this,
                   [this](const QString& text) { send_(app::BackupPathChanged{text.toStdString()}); });
  w.browse = make_button(QStringLiteral("..."), 13, 4, 12, 0, source_card);
  w.browse->setObjectName(names::BROWSE_BUTTON);
  QObject::connect(w.browse, &QPushButton::clicked, this, send_fixed(app::BrowsePressed{}));
  source_row->addWidget(w.backup_path, 1);
  source_row->addWidget(w.browse);
  source_column->addLayout(source_row);
  w.source_info = make_text({}, 13, source_card, true);
  w.source_info->setObjectName(names::SOURCE_INFO);
  w.source_info->setStyleSheet(muted_text_style());
  source_column->addWidget(w.source_info);
  column->addWidget(source_card);

  // target_card
  QFrame* target_card = make_card("target_card", w.main_content);
  auto* target_column = new QVBoxLayout(target_card);
  target_column->setContentsMargins(9, 9, 9, 9);
  target_column->setSpacing(6);
  target_column->addWidget(make_text(QStringLiteral("Target (To)"), 14, target_card));
  auto* summary_row = new QHBoxLayout;
  summary_row->setSpacing(0);
  summary_row->addWidget(make_row_label(QStringLiteral("SQL Server:"), 110, target_card));
  w.server_summary = make_text({}, 13, target_card);
  w.server_summary->setObjectName(names::SERVER_SUMMARY);
  summary_row->addWidget(w.server_summary);
  summary_row->addStretch(1);
  w.change = make_button(QStringLiteral("Change"), 13, 4, 12, 70, target_card);
  w.change->setObjectName(names::CHANGE_BUTTON);
  QObject::connect(w.change, &QPushButton::clicked, this, send_fixed(app::ToggleConnectionEditor{}));
  summary_row->addWidget(w.change);
  target_column->addLayout(summary_row);
  auto* database_row = new QHBoxLayout;
  database_row->setSpacing(6);
  database_row->addWidget(make_row_label(QStringLiteral("Target Database:"), 110, target_card));
  w.database = make_input(QStringLiteral("Database name"), target_card);
  w.database->setObjectName(names::DATABASE_INPUT);
  QObject::connect(w.database, &QLineEdit::textEdited, this,
                   [this](const QString& text) { send_(app::TargetDatabaseChanged{text.toStdString()}); });
  database_row->addWidget(w.database, 1);
  w.pick_list = new QComboBox(target_card);
  w.pick_list->setObjectName(names::DATABASE_PICK_LIST);
  w.pick_list->setFont(font_of_size(13));
  w.pick_list->setFixedWidth(130);
  w.pick_list->setFixedHeight(line_height(13) + 10);
  w.pick_list->setPlaceholderText(QStringLiteral("existing"));
  w.pick_list->hide();
  QObject::connect(w.pick_list, &QComboBox::activated, this, [this](int index) {
    if (index >= 0) send_(app::DatabasePicked{w_->pick_list->itemText(index).toStdString()});
  });
  database_row->addWidget(w.pick_list);
  w.list = make_button(QStringLiteral("List"), 13, 4, 10, 70, target_card);
  w.list->setObjectName(names::LIST_BUTTON);
  QObject::connect(w.list, &QPushButton::clicked, this, send_fixed(app::ListDatabasesPressed{}));
  database_row->addWidget(w.list);
  target_column->addLayout(database_row);
  column->addWidget(target_card);

  // restore_progress_bar
  w.progress = new QProgressBar(w.main_content);
  w.progress->setObjectName(names::PROGRESS_BAR);
  w.progress->setRange(0, 100);
  w.progress->setValue(0);
  w.progress->setTextVisible(false);
  w.progress->setFixedHeight(6);
  w.progress->hide();
  column->addWidget(w.progress);

  // action_row
  auto* action_row = new QHBoxLayout;
  action_row->setSpacing(10);
  w.status = make_text({}, 13, w.main_content, true);
  w.status->setObjectName(names::STATUS_LINE);
  w.status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  action_row->addWidget(w.status, 1);
  w.badge = new Badge(w.main_content);
  w.badge->setObjectName(names::RESULT_BADGE);
  w.badge->hide();
  action_row->addWidget(w.badge);
  w.restore = make_button(QStringLiteral("Restore"), 16, 10, 10, 150, w.main_content);
  w.restore->setObjectName(names::RESTORE_BUTTON);
  QObject::connect(w.restore, &QPushButton::clicked, this, send_fixed(app::RestorePressed{}));
  action_row->addWidget(w.restore);
  column->addLayout(action_row);

  // activity_log_header
  auto* log_header = new QHBoxLayout;
  log_header->setSpacing(6);
  log_header->addWidget(make_text(QStringLiteral("Activity log"), 13, w.main_content), 1);
  w.copy_log = new QPushButton(w.main_content);
  w.copy_log->setObjectName(names::COPY_LOG_BUTTON);
  w.copy_log->setIcon(copy_icon());
  w.copy_log->setIconSize(QSize(16, 16));
  w.copy_log->setFixedSize(32, 24);
  w.copy_log->setAutoDefault(false);
  w.copy_log->setAccessibleName(QStringLiteral("Copy activity log"));
  QObject::connect(w.copy_log, &QPushButton::clicked, this, send_fixed(app::CopyLog{}));
  log_header->addWidget(w.copy_log);
  column->addLayout(log_header);

  // activity_log_box. Its height is 130; when the progress bar or a wrapped line needs room
  // it gives up some of it, so that its newest line and its lower edge stay inside the window.
  QFrame* log_box = make_card("activity_log_box", w.main_content);
  log_box->setMinimumHeight(90);
  log_box->setMaximumHeight(130);
  log_box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto* log_box_layout = new QVBoxLayout(log_box);
  log_box_layout->setContentsMargins(5, 5, 5, 5);  // padding 6, of which the border takes 1
  w.log_area = new QScrollArea(log_box);
  w.log_area->setObjectName(names::ACTIVITY_LOG);
  w.log_area->setFrameShape(QFrame::NoFrame);
  w.log_area->setWidgetResizable(true);
  w.log_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  w.log_area->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* log_content = new QWidget;
  w.log_lines = new QVBoxLayout(log_content);
  w.log_lines->setContentsMargins(0, 0, 0, 0);
  w.log_lines->setSpacing(2);
  w.log_lines->addStretch(1);
  w.log_area->setWidget(log_content);
  log_box_layout->addWidget(w.log_area);
  QScrollBar* bar = w.log_area->verticalScrollBar();
  QObject::connect(bar, &QScrollBar::valueChanged, this,
                   [this](int value) { w_->log_at_end = value >= w_->log_area->verticalScrollBar()->maximum(); });
  QObject::connect(bar, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
    if (w_->log_at_end) w_->log_area->verticalScrollBar()->setValue(maximum);
  });
  column->addWidget(log_box, 1);
  column->addStretch(0);

  // connection_editor_overlay: dialog_backdrop holding connection_dialog, centred vertically
  w.overlay = new Backdrop(this);
  w.overlay->setObjectName(names::EDITOR_OVERLAY);
  auto* backdrop_layout = new QVBoxLayout(w.overlay);
  backdrop_layout->setContentsMargins(20, 20, 20, 20);
  backdrop_layout->setSpacing(0);
  backdrop_layout->addStretch(1);
  auto* dialog = new QFrame(w.overlay);
  dialog->setObjectName(names::CONNECTION_DIALOG);
  dialog->setStyleSheet(dialog_style(dialog->objectName()));
  dialog->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  backdrop_layout->addWidget(dialog);
  backdrop_layout->addStretch(1);
  auto* dialog_column = new QVBoxLayout(dialog);
  dialog_column->setContentsMargins(12, 12, 12, 12);  // padding 14, of which the border takes 2
  dialog_column->setSpacing(8);
  dialog_column->addWidget(make_text(QStringLiteral("SQL Server connection"), 15, dialog));
  auto* server_row = new QHBoxLayout;
  server_row->setSpacing(0);
  server_row->addWidget(make_row_label(QStringLiteral("Server name:"), 90, dialog));
  w.server = make_input(QStringLiteral("Server (. or host or host:port)"), dialog);
  w.server->setObjectName(names::SERVER_INPUT);
  QObject::connect(w.server, &QLineEdit::textEdited, this,
                   [this](const QString& text) { send_(app::ServerChanged{text.toStdString()}); });
  server_row->addWidget(w.server, 1);
  dialog_column->addLayout(server_row);
  w.windows_auth = new QCheckBox(QStringLiteral("Windows authentication"), dialog);
  w.windows_auth->setObjectName(names::WINDOWS_AUTH_CHECKBOX);
  w.windows_auth->setFont(font_of_size(13));
  QObject::connect(w.windows_auth, &QCheckBox::clicked, this,
                   [this](bool checked) { send_(app::WindowsAuthToggled{checked}); });
  dialog_column->addWidget(w.windows_auth, 0, Qt::AlignLeft);
  w.login_row = new QWidget(dialog);
  w.login_row->setObjectName(names::LOGIN_ROW);
  auto* login_layout = new QHBoxLayout(w.login_row);
  login_layout->setContentsMargins(0, 0, 0, 0);
  login_layout->setSpacing(6);
  login_layout->addWidget(make_row_label(QStringLiteral("Login:"), 90, w.login_row));
  w.login = make_input(QStringLiteral("SQL login"), w.login_row);
  w.login->setObjectName(names::LOGIN_INPUT);
  QObject::connect(w.login, &QLineEdit::textEdited, this,
                   [this](const QString& text) { send_(app::UserChanged{text.toStdString()}); });
  w.password = make_input(QStringLiteral("Password"), w.login_row);
  w.password->setObjectName(names::PASSWORD_INPUT);
  w.password->setEchoMode(QLineEdit::Password);
  QObject::connect(w.password, &QLineEdit::textEdited, this,
                   [this](const QString& text) { send_(app::PasswordChanged{text.toStdString()}); });
  login_layout->addWidget(w.login, 1);
  login_layout->addWidget(w.password, 1);
  dialog_column->addWidget(w.login_row);
  w.test_status = make_text({}, 12, dialog, true);
  w.test_status->setObjectName(names::TEST_STATUS_LINE);
  w.test_status->hide();
  dialog_column->addWidget(w.test_status);
  auto* button_row = new QHBoxLayout;
  button_row->setSpacing(0);
  w.test_connection = make_button(QStringLiteral("Test Connection"), 13, 4, 12, 0, dialog);
  w.test_connection->setObjectName(names::TEST_CONNECTION_BUTTON);
  QObject::connect(w.test_connection, &QPushButton::clicked, this, send_fixed(app::TestConnectionPressed{}));
  button_row->addWidget(w.test_connection);
  button_row->addStretch(1);
  w.done = make_button(QStringLiteral("Done"), 13, 4, 12, 0, dialog);
  w.done->setObjectName(names::DONE_BUTTON);
  QObject::connect(w.done, &QPushButton::clicked, this, send_fixed(app::ToggleConnectionEditor{}));
  button_row->addWidget(w.done);
  dialog_column->addLayout(button_row);
  w.overlay->hide();
}

MainView::~MainView() = default;

void MainView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  w_->main_content->setGeometry(rect());
  w_->overlay->setGeometry(rect());
}

void MainView::render(const app::AppState& state) {
  Widgets& w = *w_;

  set_text(w.backup_path, state.source_path);
  set_text(w.source_info, q(state.source_info));
  set_text(w.server_summary, q(state.server));
  set_text(w.database, state.target_database);

  // database_pick_list: options in server order, the picked name as its selection (also when
  // it is not among the options), "existing" without one.
  set_shown(w.pick_list, !state.databases.empty());
  {
    bool same = w.pick_list->count() == static_cast<int>(state.databases.size());
    for (int i = 0; same && i < w.pick_list->count(); ++i) same = w.pick_list->itemText(i) == q(state.databases[i]);
    QSignalBlocker block(w.pick_list);
    if (!same) {
      w.pick_list->clear();
      for (const auto& name : state.databases) w.pick_list->addItem(q(name));
    }
    int index = -1;
    QString placeholder = QStringLiteral("existing");
    if (state.selected_database) {
      index = w.pick_list->findText(q(*state.selected_database), Qt::MatchExactly | Qt::MatchCaseSensitive);
      if (index < 0) placeholder = q(*state.selected_database);
    }
    if (w.pick_list->placeholderText() != placeholder) w.pick_list->setPlaceholderText(placeholder);
    if (w.pick_list->currentIndex() != index) w.pick_list->setCurrentIndex(index);
  }

  const bool blocked = state.busy || state.restoring;
  set_button_text(w.list, state.busy ? QStringLiteral("...") : QStringLiteral("List"), 10, true);
  set_enabled(w.list, !blocked);

  set_shown(w.progress, state.restoring);
  {
    float shown = state.progress;
    if (!(shown >= 0.0f)) shown = 0.0f;  // also NaN
    shown = std::min(shown, 100.0f);
    const int value = static_cast<int>(std::lround(shown));
    if (w.progress->value() != value) w.progress->setValue(value);
  }

  set_text(w.status, q(state.status));
  switch (state.last_result) {
    case app::RestoreOutcome::Succeeded:
      w.badge->show_outcome(SUCCESS_GREEN, QStringLiteral("OK"));
      break;
    case app::RestoreOutcome::Failed:
      w.badge->show_outcome(ERROR_RED, QStringLiteral("X"));
      break;
    case app::RestoreOutcome::NoResult:
      break;
  }
  set_shown(w.badge, state.last_result != app::RestoreOutcome::NoResult);
  set_button_text(w.restore, state.restoring ? QStringLiteral("Restoring...") : QStringLiteral("Restore"), 10, true);
  set_enabled(w.restore, !blocked);

  // The activity log only grows between restores, so the existing lines are kept and compared.
  const std::size_t lines = state.log.size();
  for (std::size_t i = 0; i < std::min(lines, w.log_labels.size()); ++i) set_text(w.log_labels[i], q(state.log[i]));
  while (w.log_labels.size() < lines) {
    QLabel* label = make_text(q(state.log[w.log_labels.size()]), 12, w.log_lines->parentWidget(), true);
    w.log_lines->insertWidget(w.log_lines->count() - 1, label);
    w.log_labels.push_back(label);
  }
  while (w.log_labels.size() > lines) {
    delete w.log_labels.back();
    w.log_labels.pop_back();
  }

  // The connection editor.
  set_text(w.server, state.server);
  if (w.windows_auth->isChecked() != state.windows_auth) {
    QSignalBlocker block(w.windows_auth);
    w.windows_auth->setChecked(state.windows_auth);
  }
  set_shown(w.login_row, !state.windows_auth);
  set_text(w.login, state.user);
  set_text(w.password, state.password);
  if (const auto* passed = std::get_if<app::TestPassed>(&state.test_status)) {
    set_text(w.test_status, QStringLiteral("OK: ") + q(passed->text));
    set_style(w.test_status, text_colour_style(SUCCESS_GREEN));
  } else if (const auto* failed = std::get_if<app::TestFailed>(&state.test_status)) {
    set_text(w.test_status, QStringLiteral("X: ") + q(failed->text));
    set_style(w.test_status, text_colour_style(ERROR_RED));
  }
  set_shown(w.test_status, !std::holds_alternative<app::NoTestResult>(state.test_status));
  set_button_text(w.test_connection, state.busy ? QStringLiteral("Testing...") : QStringLiteral("Test Connection"), 12,
                  false);
  set_enabled(w.test_connection, !state.busy);

  if (state.editing_connection != w.editor_shown) {
    w.editor_shown = state.editing_connection;
    if (w.editor_shown) {
      // Keyboard focus must not reach the main window under the backdrop either.
      QWidget* focused = QApplication::focusWidget();
      for (QWidget* child : w.main_content->findChildren<QWidget*>()) {
        if (child->focusPolicy() == Qt::NoFocus) continue;
        w.parked_focus.emplace(child, child->focusPolicy());
        child->setFocusPolicy(Qt::NoFocus);
      }
      w.overlay->show();
      w.overlay->raise();
      if (focused == nullptr || w.main_content->isAncestorOf(focused)) w.server->setFocus(Qt::OtherFocusReason);
    } else {
      w.overlay->hide();
      for (auto [child, policy] : w.parked_focus) child->setFocusPolicy(policy);
      w.parked_focus.clear();
    }
  }
}

}  // namespace ui
