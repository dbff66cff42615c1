// The view: what each widget sends, and what the state shows, hides, enables and disables.
#include "app/ui/view.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QToolTip>
#include <QUrl>
#include <QWheelEvent>
#include <cmath>
#include <functional>
#include <limits>

#include "app/ui/styles.h"
#include "app/ui/widgets.h"

namespace {

using namespace ui;
namespace n = ui::names;

// Collects every message the view sends, in order, so tests compare whole sequences rather than
// the last message alone.
struct Recorder {
  std::vector<app::Message> messages;
  MainView::Sender sender() {
    return [this](app::Message message) { messages.push_back(std::move(message)); };
  }
};

// Looks up a named child of the given type. When none exists it records a failure naming the
// widget and returns nullptr.
template <class W>
W* find(MainView& view, const char* name) {
  W* widget = view.findChild<W*>(QString::fromLatin1(name));
  if (widget == nullptr) ADD_FAILURE() << "no widget " << name;
  return widget;
}

// Layout requests travel as posted events, one level of widgets at a time.
void settle() {
  // Five rounds let a layout request travel down five levels of nested widgets.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Uses isVisibleTo the view, so the answer holds before the window is shown; a missing widget
// counts as hidden.
bool shown(MainView& view, const char* name) {
  QWidget* widget = find<QWidget>(view, name);
  return widget != nullptr && widget->isVisibleTo(&view);
}

class ViewTest : public testing::Test {
 protected:
  // Members are built in declaration order, so recorder exists before view takes its sender. The
  // first render of a default state gives each test the default look.
  ViewTest() : view(recorder.sender()) {
    // The program's window size; geometry checks below rely on 520 by 500.
    view.setFixedSize(520, 500);
    view.render(state);
  }
  void show_window() {
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  // A click routed by position through the window, as a user's click is.
  void click_at_widget_centre(const char* name) {
    QWidget* widget = find<QWidget>(view, name);
    // The click goes to the window handle at the widget's centre in window coordinates, so
    // whatever lies on top there, such as the editor overlay, receives it.
    const QPoint at = widget->mapTo(&view, widget->rect().center());
    QTest::mouseClick(view.windowHandle(), Qt::LeftButton, {}, at);
    QApplication::processEvents();
  }

  Recorder recorder;
  app::AppState state;
  MainView view;
};

// Each button must send exactly one message. Change and Done both send ToggleConnectionEditor.
TEST_F(ViewTest, ButtonsSendTheirMessages) {
  const struct {
    const char* button;
    app::Message expected;
  } cases[] = {
      {n::BROWSE_BUTTON, app::BrowsePressed{}},
      {n::CHANGE_BUTTON, app::ToggleConnectionEditor{}},
      {n::LIST_BUTTON, app::ListDatabasesPressed{}},
      {n::RESTORE_BUTTON, app::RestorePressed{}},
      {n::COPY_LOG_BUTTON, app::CopyLog{}},
      {n::TEST_CONNECTION_BUTTON, app::TestConnectionPressed{}},
      {n::DONE_BUTTON, app::ToggleConnectionEditor{}},
  };
  for (const auto& c : cases) {
    recorder.messages.clear();
    QTest::mouseClick(find<QPushButton>(view, c.button), Qt::LeftButton);
    ASSERT_EQ(recorder.messages.size(), 1u) << c.button;
    EXPECT_EQ(recorder.messages[0], c.expected) << c.button;
  }
}

TEST_F(ViewTest, TypingSendsTheWholeTextOnEveryEdit) {
  // SQL login shows the login and password inputs, and emptying user and server lets every input's
  // sequence start from an empty text.
  state.windows_auth = false;
  state.user.clear();
  state.server.clear();
  view.render(state);
  const struct {
    const char* input;
    std::function<app::Message(std::string)> make;
  } cases[] = {
      {n::BACKUP_PATH_INPUT, [](std::string t) { return app::Message{app::BackupPathChanged{t}}; }},
      {n::DATABASE_INPUT, [](std::string t) { return app::Message{app::TargetDatabaseChanged{t}}; }},
      {n::SERVER_INPUT, [](std::string t) { return app::Message{app::ServerChanged{t}}; }},
      {n::LOGIN_INPUT, [](std::string t) { return app::Message{app::UserChanged{t}}; }},
      {n::PASSWORD_INPUT, [](std::string t) { return app::Message{app::PasswordChanged{t}}; }},
  };
  for (const auto& c : cases) {
    recorder.messages.clear();
    QLineEdit* input = find<QLineEdit>(view, c.input);
    // The three keystrokes, the input-method commit and the Backspace each send the whole text
    // after that edit: "a", "a ", "a b", "a bé", "a b".
    QTest::keyClicks(input, QStringLiteral("a b"));
    QInputMethodEvent composed;  // a character typed through an input method
    composed.setCommitString(QStringLiteral("é"));
    QApplication::sendEvent(input, &composed);
    QTest::keyClick(input, Qt::Key_Backspace);
    const std::vector<app::Message> expected = {c.make("a"), c.make("a "), c.make("a b"), c.make("a bé"),
                                                c.make("a b")};
    EXPECT_EQ(recorder.messages, expected) << c.input;
  }
}

TEST_F(ViewTest, CheckboxSendsItsNewState) {
  // Windows authentication starts on, so one click sends WindowsAuthToggled{false}.
  auto* box = find<QCheckBox>(view, n::WINDOWS_AUTH_CHECKBOX);
  ASSERT_TRUE(box->isChecked());
  QTest::mouseClick(box, Qt::LeftButton);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0], app::Message{app::WindowsAuthToggled{false}});
}

// Only a name chosen in the open list is a pick: a click on it, or Enter. The wheel, the arrow
// keys and typed letters over the closed list leave the selection and the target alone.
TEST_F(ViewTest, OnlyAChoiceInTheOpenPickListSendsDatabasePicked) {
  show_window();
  state.databases = {"Alpha", "Beta", "Gamma"};
  state.selected_database = "Alpha";
  view.render(state);
  auto* pick = find<QComboBox>(view, n::DATABASE_PICK_LIST);
  pick->setFocus();
  const QPointF centre = QPointF(pick->rect().center());
  // Steps of -120 and +120 are one wheel notch each way; over the closed list none may change the
  // choice.
  for (const int steps : {-120, -120, 120}) {
    QWheelEvent wheel(centre, pick->mapToGlobal(centre), {}, QPoint(0, steps), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(pick, &wheel);
  }
  // Arrow, page and end keys and the typed letters "G" and "b" would move a plain combo box's
  // current item. Here the text must stay "Alpha" and nothing may be sent.
  for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_End, Qt::Key_Home})
    QTest::keyClick(pick, key);
  QTest::keyClicks(pick, "Gb");
  QApplication::processEvents();
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(pick->currentText(), "Alpha");

  // Each choice re-renders the state first, so it starts from Alpha selected with the list freshly
  // opened.
  const auto choose_in_open_list = [&](const std::function<void(QAbstractItemView*)>& choose) {
    recorder.messages.clear();
    view.render(state);
    pick->showPopup();
    QApplication::processEvents();
    QAbstractItemView* list = pick->view();
    EXPECT_TRUE(list->isVisible());
    choose(list);
    QApplication::processEvents();
  };
  choose_in_open_list([](QAbstractItemView* list) {
    // Row 2 is "Gamma", clicked at the centre of its rectangle in the list's viewport.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(2, 0)).center());
  });
  EXPECT_EQ(recorder.messages, std::vector<app::Message>{app::DatabasePicked{"Gamma"}}) << "a click";
  choose_in_open_list([](QAbstractItemView* list) {
    // From Alpha, Down then Return picks "Beta".
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
  });
  EXPECT_EQ(recorder.messages, std::vector<app::Message>{app::DatabasePicked{"Beta"}}) << "Down and Enter";
}

// A file dragged from a file manager, or a dragged text, changes no input and sends nothing.
TEST_F(ViewTest, DroppedFilesAndTextsChangeNoInput) {
  show_window();
  state.editing_connection = false;
  state.windows_auth = false;
  state.source_path = "/b/Sales.bak";
  state.target_database = "Sales";
  // Sends enter, move and drop events to the window at the input's centre, the way a drag from
  // another program arrives.
  const auto drop = [&](const char* name, QMimeData& data) {
    QWidget* input = find<QWidget>(view, name);
    const QPoint at = input->mapTo(&view, input->rect().center());
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.windowHandle(), &enter);
    QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.windowHandle(), &move);
    QDropEvent dropped(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.windowHandle(), &dropped);
    QApplication::processEvents();
  };
  // The editor's inputs show only while editing, so each pass renders its mode and settles the
  // layout before dropping.
  for (const bool editor : {false, true}) {
    state.editing_connection = editor;
    view.render(state);
    settle();
    const auto inputs = editor ? std::vector{n::SERVER_INPUT, n::LOGIN_INPUT, n::PASSWORD_INPUT}
                               : std::vector{n::BACKUP_PATH_INPUT, n::DATABASE_INPUT};
    for (const char* name : inputs) {
      const QString before = find<QLineEdit>(view, name)->text();
      QMimeData file;
      file.setUrls({QUrl::fromLocalFile(QStringLiteral("/home/user/Downloads/Other.bak"))});
      QMimeData text;
      text.setText(QStringLiteral("Dropped"));
      // A file URL and a plain text are both dropped on every input; neither may change its text.
      drop(name, file);
      drop(name, text);
      EXPECT_EQ(find<QLineEdit>(view, name)->text(), before) << name;
    }
  }
  EXPECT_TRUE(recorder.messages.empty());
}

// render only sets widgets, and any widget signal that setting fires must not reach the sender.
TEST_F(ViewTest, RenderingSendsNothing) {
  state.source_path = "/x/a.bak";
  state.target_database = "a";
  state.server = "db1";
  state.windows_auth = false;
  state.databases = {"a", "b"};
  state.selected_database = "b";
  view.render(state);
  EXPECT_TRUE(recorder.messages.empty());
}

// One state's expected look: visibility of six widgets, then the text and enabled state of the
// List, Restore and Test Connection buttons.
struct ExpectedLook {
  bool pick_list, progress, badge, overlay, login_row, test_line;
  const char* list_text;
  bool list_enabled;
  const char* restore_text;
  bool restore_enabled;
  const char* test_text;
  bool test_enabled;
};

// From the table: busy disables all three buttons and shows "..." and "Testing...", while
// restoring disables List and Restore, shows the progress bar and leaves testing available.
TEST_F(ViewTest, StatesShowHideEnableAndLabelTheWidgets) {
  const struct {
    const char* name;
    std::function<void(app::AppState&)> change;
    ExpectedLook look;
  } cases[] = {
      {"fresh",
       [](app::AppState&) {},
       {false, false, false, false, false, false, "List", true, "Restore", true, "Test Connection", true}},
      {"databases listed",
       [](app::AppState& s) { s.databases = {"only"}; },
       {true, false, false, false, false, false, "List", true, "Restore", true, "Test Connection", true}},
      {"busy",
       [](app::AppState& s) { s.busy = true; },
       {false, false, false, false, false, false, "...", false, "Restore", false, "Testing...", false}},
      {"restoring",
       [](app::AppState& s) { s.restoring = true; },
       {false, true, false, false, false, false, "List", false, "Restoring...", false, "Test Connection", true}},
      {"succeeded",
       [](app::AppState& s) { s.last_result = app::RestoreOutcome::Succeeded; },
       {false, false, true, false, false, false, "List", true, "Restore", true, "Test Connection", true}},
      {"failed",
       [](app::AppState& s) { s.last_result = app::RestoreOutcome::Failed; },
       {false, false, true, false, false, false, "List", true, "Restore", true, "Test Connection", true}},
      {"editor, windows auth",
       [](app::AppState& s) {
         // Editing shows the overlay, and the test status makes the test line visible; the login
         // row stays hidden under Windows authentication.
         s.editing_connection = true;
         s.test_status = app::TestFailed{"Enter a server name first."};
       },
       {false, false, false, true, false, true, "List", true, "Restore", true, "Test Connection", true}},
      {"editor, sql login, busy",
       [](app::AppState& s) {
         // SQL login shows the login row; without a test status the test line stays hidden.
         s.editing_connection = true;
         s.windows_auth = false;
         s.busy = true;
       },
       {false, false, false, true, true, false, "...", false, "Restore", false, "Testing...", false}},
  };
  // Every case starts from a fresh state with one change, so earlier cases leave nothing behind.
  for (const auto& c : cases) {
    app::AppState s;
    c.change(s);
    view.render(s);
    const ExpectedLook& e = c.look;
    EXPECT_EQ(shown(view, n::DATABASE_PICK_LIST), e.pick_list) << c.name;
    EXPECT_EQ(shown(view, n::PROGRESS_BAR), e.progress) << c.name;
    EXPECT_EQ(shown(view, n::RESULT_BADGE), e.badge) << c.name;
    EXPECT_EQ(shown(view, n::EDITOR_OVERLAY), e.overlay) << c.name;
    EXPECT_EQ(shown(view, n::LOGIN_ROW), e.login_row) << c.name;
    EXPECT_EQ(shown(view, n::TEST_STATUS_LINE), e.test_line) << c.name;
    EXPECT_EQ(find<QPushButton>(view, n::LIST_BUTTON)->text(), e.list_text) << c.name;
    EXPECT_EQ(find<QPushButton>(view, n::LIST_BUTTON)->isEnabled(), e.list_enabled) << c.name;
    EXPECT_EQ(find<QPushButton>(view, n::RESTORE_BUTTON)->text(), e.restore_text) << c.name;
    EXPECT_EQ(find<QPushButton>(view, n::RESTORE_BUTTON)->isEnabled(), e.restore_enabled) << c.name;
    EXPECT_EQ(find<QPushButton>(view, n::TEST_CONNECTION_BUTTON)->text(), e.test_text) << c.name;
    EXPECT_EQ(find<QPushButton>(view, n::TEST_CONNECTION_BUTTON)->isEnabled(), e.test_enabled) << c.name;
    // These stay usable whatever runs.
    for (const char* always : {n::BROWSE_BUTTON, n::CHANGE_BUTTON, n::COPY_LOG_BUTTON, n::DONE_BUTTON,
                               n::BACKUP_PATH_INPUT, n::DATABASE_INPUT, n::DATABASE_PICK_LIST})
      EXPECT_TRUE(find<QWidget>(view, always)->isEnabled()) << c.name << " " << always;
  }
}

TEST_F(ViewTest, ShowsTheStateTexts) {
  state.source_path = "/backups/Sales.bak";
  state.source_info = "File: Sales.bak (0.2 MB)";
  // The blanks around the server remain in both the summary and the input: the view shows state
  // texts as they stand.
  state.server = " db1,1433 ";
  state.target_database = "Sales";
  state.status = "Restoring database... <b>50%</b>";
  state.windows_auth = false;
  state.user = "restorer";
  state.password = "s3cret";
  state.test_status = app::TestPassed{"Connection successful. 3 database(s) found."};
  view.render(state);
  EXPECT_EQ(find<QLineEdit>(view, n::BACKUP_PATH_INPUT)->text(), "/backups/Sales.bak");
  EXPECT_EQ(find<WrappedText>(view, n::SOURCE_INFO)->text(), "File: Sales.bak (0.2 MB)");
  EXPECT_EQ(find<WrappedText>(view, n::SERVER_SUMMARY)->text(), " db1,1433 ");
  EXPECT_EQ(find<QLineEdit>(view, n::SERVER_INPUT)->text(), " db1,1433 ");
  EXPECT_EQ(find<QLineEdit>(view, n::DATABASE_INPUT)->text(), "Sales");
  auto* status = find<WrappedText>(view, n::STATUS_LINE);
  EXPECT_EQ(status->text(), "Restoring database... <b>50%</b>");  // plain text: never taken as markup
  EXPECT_EQ(find<QLineEdit>(view, n::LOGIN_INPUT)->text(), "restorer");
  auto* password = find<QLineEdit>(view, n::PASSWORD_INPUT);
  EXPECT_EQ(password->text(), "s3cret");
  // Password echo mode: text() holds the password, displayText() never does.
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->displayText().contains("s3cret"), false);
  auto* test_line = find<WrappedText>(view, n::TEST_STATUS_LINE);
  // A passed test gets the prefix "OK: " and a green style, a failed one "X: " and red, both
  // through the widget's style sheet.
  EXPECT_EQ(test_line->text(), "OK: Connection successful. 3 database(s) found.");
  EXPECT_TRUE(test_line->styleSheet().contains("rgb(40,167,69)"));
  state.test_status = app::TestFailed{"Enter a server name first."};
  view.render(state);
  EXPECT_EQ(test_line->text(), "X: Enter a server name first.");
  EXPECT_TRUE(test_line->styleSheet().contains("rgb(220,53,69)"));

  // With an empty password the field is empty and shows the "Password" placeholder.
  state.password.clear();
  view.render(state);
  EXPECT_EQ(password->placeholderText(), "Password");
  EXPECT_TRUE(password->text().isEmpty());
}

// A long host name (no blanks) and a long target name wrap inside their space instead of running
// under "Change" or being cut; an input whose text the program sets shows its beginning; a
// second line that fits beside the "Restore" button moves nothing.
TEST_F(ViewTest, LongTextsWrapAndInputsShowTheirBeginning) {
  show_window();
  auto* summary = find<WrappedText>(view, n::SERVER_SUMMARY);
  auto* status = find<WrappedText>(view, n::STATUS_LINE);
  auto* restore = find<QWidget>(view, n::RESTORE_BUTTON);
  state.server = "db1";
  state.status = "Ready.";
  view.render(state);
  settle();
  // One line of the size-13 text; every height below is a whole multiple of it.
  const int one_line = ui::line_height(13);
  EXPECT_EQ(summary->heightForWidth(summary->width()), one_line);
  const QRect restore_before = restore->geometry();
  const int target_card_height = find<QWidget>(view, "target_card")->height();

  // A host name without blanks must still wrap, to two lines or more, and stay left of the Change
  // button.
  state.server = "sqlprod-cluster-node-17.eu-west.internal.example.com:14330";
  state.target_database = "Quarterly Financial Reporting Database Backup Archive";
  state.status = "Restoring database [Quarterly Financial Reporting Database Backup Archive]...";
  view.render(state);
  settle();
  EXPECT_EQ(summary->text(), QString::fromStdString(state.server)) << "the text itself is unchanged";
  EXPECT_GE(summary->heightForWidth(summary->width()), 2 * one_line);
  EXPECT_LT(summary->geometry().right(), find<QWidget>(view, n::CHANGE_BUTTON)->geometry().left());
  EXPECT_EQ(status->heightForWidth(status->width()), 2 * one_line);
  // show_text takes a text in three parts, here with only the middle set; an explicit line break
  // counts as a second line.
  status->show_text({{}, "first\nsecond", {}});
  EXPECT_EQ(status->heightForWidth(status->width()), 2 * one_line) << "a line break starts a new line";
  // Back to the real status, whose second line fits beside Restore: the button keeps its size and
  // the status stays left of it.
  status->show_text(common::name_in(state.status));
  EXPECT_LT(status->geometry().right(), restore->geometry().left());
  EXPECT_EQ(restore->geometry().size(), restore_before.size());
  // The summary's first line fits within the Change button's height, so the card grows by two
  // lines minus that height.
  EXPECT_EQ(find<QWidget>(view, "target_card")->height(),
            target_card_height + 2 * one_line - find<QWidget>(view, n::CHANGE_BUTTON)->height())
      << "the summary row grows by what its second line needs beyond the button";
  const QImage picture = status->grab().toImage();
  int dark_on_second_line = 0;
  // Counts dark pixels (value below 100) in the band of the second line, from one_line to 2 *
  // one_line. More than 20 shows that line was painted, not only sized.
  for (int y = one_line; y < 2 * one_line; ++y)
    for (int x = 0; x < picture.width(); ++x) dark_on_second_line += picture.pixelColor(x, y).value() < 100;
  EXPECT_GT(dark_on_second_line, 20) << "the status line's second line is drawn";

  auto* database = find<QLineEdit>(view, n::DATABASE_INPUT);
  // Text set by render leaves the cursor at 0, so a long name shows its beginning, also after a
  // later render.
  EXPECT_EQ(database->cursorPosition(), 0);
  state.target_database = "Another Very Long Target Database Name Loaded From The Settings File";
  view.render(state);
  EXPECT_EQ(database->cursorPosition(), 0);
}

// The copy icon (a blue and a white square) stands out on the button's accent fill; a disabled
// button looks clearly different from an enabled one.
TEST_F(ViewTest, CopyIconShowsOnThePrimaryButtonLook) {
  show_window();
  // Counts pixels whose red, green and blue each lie within tolerance of the colour.
  const auto count = [](const QImage& image, const QColor& colour, int tolerance) {
    int found = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        found += std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
                 std::abs(c.blue() - colour.blue()) <= tolerance;
      }
    return found;
  };
  const QImage copy = find<QWidget>(view, n::COPY_LOG_BUTTON)->grab().toImage();
  EXPECT_GT(count(copy, ui::ACCENT_BLUE, 10), 250) << "the accent fill";
  EXPECT_GT(count(copy, ui::ICON_BLUE, 10), 20) << "the blue square";
  EXPECT_GT(count(copy, ui::WHITE, 10), 60) << "the white square and the borders";

  auto* restore = find<QWidget>(view, n::RESTORE_BUTTON);
  // Eight pixels in from the left edge, halfway down: inside the button's fill, clear of its
  // label.
  const QPoint inside(8, restore->height() / 2);
  const QColor enabled = restore->grab().toImage().pixelColor(inside);
  state.busy = true;
  view.render(state);
  const QColor disabled = restore->grab().toImage().pixelColor(inside);
  EXPECT_EQ(enabled, ui::ACCENT_BLUE);
  // The busy look must differ from the enabled one by more than 150 in blue and red together.
  EXPECT_GT(std::abs(enabled.blue() - disabled.blue()) + std::abs(enabled.red() - disabled.red()), 150);
}

TEST_F(ViewTest, ProgressIsClampedIntoZeroToHundred) {
  state.restoring = true;
  const struct {
    float progress;
    int shown;
  } cases[] = {{0.0f, 0},
               {65.0f, 65},
               {100.0f, 100},
               {-5.0f, 0},
               {250.0f, 100},
               {42.6f, 43},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 100}};
  // The range must stay 0 to 100 on every render. Values are rounded, not truncated (42.6 shows
  // 43), NaN and negatives show 0, and anything over 100, infinity included, shows 100.
  auto* bar = find<QProgressBar>(view, n::PROGRESS_BAR);
  for (const auto& c : cases) {
    state.progress = c.progress;
    view.render(state);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), c.shown) << c.progress;
  }
}

TEST_F(ViewTest, BadgeIsAGreenOrRedDiscWithItsText) {
  const struct {
    app::RestoreOutcome outcome;
    const char* text;
    QColor colour;
  } cases[] = {{app::RestoreOutcome::Succeeded, "OK", QColor(40, 167, 69)},
               {app::RestoreOutcome::Failed, "X", QColor(220, 53, 69)}};
  show_window();
  for (const auto& c : cases) {
    state.last_result = c.outcome;
    view.render(state);
    QWidget* badge = find<QWidget>(view, n::RESULT_BADGE);
    // A fixed 28 by 28 disc whose accessible name carries its text.
    EXPECT_EQ(badge->size(), QSize(28, 28));
    EXPECT_EQ(badge->accessibleName(), c.text);
    const QImage picture = badge->grab().toImage();
    // Pixel positions are scaled by the device pixel ratio, so the checks hold on high-density
    // screens too.
    const qreal ratio = picture.devicePixelRatio();
    EXPECT_EQ(picture.pixelColor(QPoint(3, 14) * ratio), c.colour);  // inside the disc, left of the text
    EXPECT_NE(picture.pixelColor(QPoint(0, 0) * ratio), c.colour) << "the corner lies outside the disc";
    // The restore button stays last in the row, to the right of the badge.
    EXPECT_LT(badge->geometry().right(), find<QWidget>(view, n::RESTORE_BUTTON)->geometry().left());
  }
}

TEST_F(ViewTest, PickListShowsTheChosenNameOrItsPlaceholder) {
  auto* pick = find<QComboBox>(view, n::DATABASE_PICK_LIST);
  state.databases = {"Alpha", "Beta"};
  state.target_database = "Typed";
  view.render(state);
  EXPECT_EQ(pick->count(), 2);
  // A typed target that is not in the list leaves no current item: index -1, and the placeholder
  // "existing" shows.
  EXPECT_EQ(pick->currentIndex(), -1);
  EXPECT_EQ(pick->placeholderText(), "existing");
  EXPECT_EQ(find<QLineEdit>(view, n::DATABASE_INPUT)->text(), "Typed");

  state.selected_database = "Beta";
  view.render(state);
  EXPECT_EQ(pick->currentText(), "Beta");

  // A new list without the chosen name still shows the choice.
  state.databases = {"Gamma"};
  view.render(state);
  EXPECT_EQ(pick->count(), 1);
  EXPECT_EQ(pick->itemText(0), "Gamma");
  EXPECT_EQ(pick->currentIndex(), -1);
  // The chosen name, now missing from the list, becomes the placeholder, so the pick still shows
  // while there is no current item.
  EXPECT_EQ(pick->placeholderText(), "Beta");
}

// A render that changes other fields must keep the open popup, the typed text, the cursor position
// and the focus.
TEST_F(ViewTest, WidgetStateSurvivesARefresh) {
  show_window();
  state.databases = {"Alpha", "Beta"};
  view.render(state);
  auto* input = find<QLineEdit>(view, n::DATABASE_INPUT);
  input->setFocus();
  QTest::keyClicks(input, "SalesCopy");
  state.target_database = "SalesCopy";
  view.render(state);
  // The cursor is moved after the render, so a later render that resets it would show.
  input->setCursorPosition(3);
  auto* pick = find<QComboBox>(view, n::DATABASE_PICK_LIST);
  pick->showPopup();
  QApplication::processEvents();
  ASSERT_TRUE(pick->view()->isVisible());

  state.log.push_back("[10:00:00] a new line");
  state.progress = 10.0f;
  view.render(state);
  QApplication::processEvents();

  EXPECT_TRUE(pick->view()->isVisible()) << "the open pick list stays open";
  EXPECT_EQ(input->cursorPosition(), 3);
  EXPECT_EQ(input->text(), "SalesCopy");
  pick->hidePopup();
  EXPECT_EQ(QApplication::focusWidget(), input);
}

TEST_F(ViewTest, ActivityLogFollowsItsNewestLineUnlessScrolledUp) {
  show_window();
  auto* area = find<QScrollArea>(view, n::ACTIVITY_LOG);
  QScrollBar* bar = area->verticalScrollBar();
  for (int i = 0; i < 40; ++i) state.log.push_back("[10:00:00] line " + std::to_string(i));
  view.render(state);
  settle();
  // Forty lines overflow the box, so a scroll range exists and the view sits at its end.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(area->widget()->findChildren<WrappedText*>().size(), 40);

  state.log.push_back("[10:00:01] newest");
  view.render(state);
  settle();
  EXPECT_EQ(bar->value(), bar->maximum()) << "still at the end";

  bar->setValue(0);  // the user scrolls up
  // While the user is scrolled up, a new line must leave the view where it was.
  state.log.push_back("[10:00:02] newer still");
  view.render(state);
  settle();
  EXPECT_EQ(bar->value(), 0);

  // A new restore empties the log; the box keeps its size.
  const QSize before = area->size();
  // Clearing removes every line widget, but the box keeps its size.
  state.log.clear();
  view.render(state);
  QApplication::processEvents();
  EXPECT_TRUE(area->widget()->findChildren<WrappedText*>().isEmpty());
  EXPECT_EQ(area->size(), before);
}

// A restore empties the log and fills it again, batch by batch, while the progress bar comes and
// goes; the box follows the newest line, also when the user had scrolled the last run's lines
// up to their top, and ends on the failure.
TEST_F(ViewTest, ActivityLogEndsOnTheNewestLineOfARestore) {
  show_window();
  QScrollBar* bar = find<QScrollArea>(view, n::ACTIVITY_LOG)->verticalScrollBar();
  const std::string long_path = "/srv/backups/" + std::string(120, 'p') + ".bak";
  for (const bool scrolled_up : {false, true}) {
    SCOPED_TRACE(scrolled_up ? "scrolled up before" : "at the end before");
    // Each pass starts from a fresh state with twelve lines, enough to need scrolling.
    state = {};
    for (int i = 0; i < 12; ++i) state.log.push_back("[10:00:00] earlier line " + std::to_string(i));
    view.render(state);
    settle();
    ASSERT_GT(bar->maximum(), 0);
    // In the second pass the view is left at the top of the last run's lines, and the new run must
    // still end at its newest line.
    if (scrolled_up) bar->setValue(0);

    state.log.clear();
    state.restoring = true;
    state.log.push_back("[10:00:01] Starting restore workflow for database [Sales] on 'db1'...");
    view.render(state);
    settle();
    for (int i = 0; i < 8; ++i) {
      // Each long path wraps over several lines, so the range keeps growing while lines arrive
      // batch by batch.
      state.log.push_back("[10:00:02] Copying " + long_path + " step " + std::to_string(i));
      view.render(state);
      settle();
    }
    state.restoring = false;
    state.last_result = app::RestoreOutcome::Failed;
    state.log.push_back(
        "[10:00:03] RESTORE FAILED: SQL Restore error: Token error: 'The tail of the log for the "
        "database has not been backed up.' (code: 3159, state: 1, class: 16)");
    view.render(state);
    settle();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
  }
}

TEST_F(ViewTest, EditorTakesEveryClickOnTheMainWindow) {
  show_window();
  click_at_widget_centre(n::RESTORE_BUTTON);
  // Before the editor opens, a click at Restore's centre reaches it.
  ASSERT_EQ(recorder.messages, std::vector<app::Message>{app::RestorePressed{}}) << "reachable without the editor";

  state.editing_connection = true;
  view.render(state);
  QApplication::processEvents();
  recorder.messages.clear();
  // A click anywhere around the panel, over every widget of the main window, does nothing.
  const QRect panel = find<QWidget>(view, n::CONNECTION_DIALOG)->geometry();
  // Clicks on a 12-pixel grid over the whole window, skipping the panel; every one falls on the
  // overlay and must send nothing.
  for (int y = 2; y < 500; y += 12)
    for (int x = 2; x < 520; x += 12)
      if (!panel.contains(QPoint(x, y))) QTest::mouseClick(view.windowHandle(), Qt::LeftButton, {}, QPoint(x, y));
  QApplication::processEvents();
  EXPECT_TRUE(recorder.messages.empty());
  // Nor can the keyboard reach them.
  EXPECT_FALSE(find<QWidget>(view, n::RESTORE_BUTTON)->focusPolicy() & Qt::TabFocus);
  // Covered widgets leave the tab chain and none keeps focus, so the keyboard reaches only the
  // panel.
  EXPECT_FALSE(find<QWidget>(view, n::BACKUP_PATH_INPUT)->hasFocus());

  // The panel's own widgets answer.
  click_at_widget_centre(n::DONE_BUTTON);
  EXPECT_EQ(recorder.messages, std::vector<app::Message>{app::ToggleConnectionEditor{}});

  state.editing_connection = false;
  view.render(state);
  // Closing the editor puts the covered widgets back into the tab chain.
  EXPECT_TRUE(find<QWidget>(view, n::RESTORE_BUTTON)->focusPolicy() & Qt::TabFocus);
}

TEST_F(ViewTest, EditorPanelIsCentredWithTwentyPixelsAtTheSides) {
  show_window();
  state.editing_connection = true;
  state.windows_auth = false;
  std::string long_error = "Connection test failed:";
  for (int i = 0; i < 30; ++i) long_error += " host unreachable";
  state.test_status = app::TestFailed{long_error};
  view.render(state);
  QApplication::processEvents();
  QWidget* overlay = find<QWidget>(view, n::EDITOR_OVERLAY);
  QWidget* panel = find<QWidget>(view, n::CONNECTION_DIALOG);
  // The overlay covers the whole 520 by 500 window.
  EXPECT_EQ(overlay->geometry(), QRect(0, 0, 520, 500));
  // 45 % black over the white window ground.
  const QImage picture = view.grab().toImage();
  const QColor margin = picture.pixelColor(QPoint(5, 5) * picture.devicePixelRatio());
  // 45 % black over white leaves 255 × 0.55 ≈ 140 in each channel, within 2; red equal to blue
  // shows an even grey.
  EXPECT_NEAR(margin.red(), 140, 2);
  EXPECT_EQ(margin.red(), margin.blue());
  // Twenty pixels on each side: 20 + 480 + 20 = 520.
  EXPECT_EQ(panel->geometry().left(), 20);
  EXPECT_EQ(panel->geometry().width(), 480);
  const int above = panel->geometry().top();
  const int below = 500 - panel->geometry().bottom() - 1;
  // Margins above and below are equal to within a pixel; bottom() is inclusive, hence the -1.
  EXPECT_LE(std::abs(above - below), 1);
  EXPECT_GT(find<QWidget>(view, n::TEST_STATUS_LINE)->height(), 3 * 16) << "the long text wraps";
}

// The long names a careless user meets: a ZIP entry deep in folders, a server name of 253
// characters (the longest DNS name), a target of 128 characters (the longest SQL Server name).
const std::string LONG_ENTRY =
    "exports/quarterly/production-cluster-07/Production_Sales_Database_full_backup_2024-01-01_2300.bak";
// Appends "node<current length>." ("node0.", "node6.", ...) until at least 246 characters, cuts to
// exactly 246, then adds ":14330", for 252 characters in all.
std::string long_server() {
  std::string name;
  while (name.size() < 246) name += "node" + std::to_string(name.size()) + ".";
  name.resize(246);
  return name + ":14330";
}
// 128 'T' characters.
const std::string LONG_TARGET(128, 'T');

// The source info text as the program shows it for a ZIP holding `entry`.
std::string zip_ready(const std::string& entry) {
  return "ZIP Archive (0.2 MB) -> Contains: '" + entry + "' (0.2 MB). Auto-extraction ready.";
}

// The text a tooltip shows when the pointer rests on the widget, its lines joined again.
QString tooltip_text(QWidget* widget) {
  // Any earlier tooltip is hidden first, so isVisible answers for this widget's own.
  QToolTip::hideText();
  const QPoint centre = widget->rect().center();
  QHelpEvent rest(QEvent::ToolTip, centre, widget->mapToGlobal(centre));
  QApplication::sendEvent(widget, &rest);
  if (!QToolTip::isVisible()) return {};
  // The tooltip text may be markup; taken as plain text and stripped of line breaks, it can be
  // compared with the whole text.
  QString shown = QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText();
  shown.remove(QChar::LineSeparator).remove(QLatin1Char('\n'));
  QToolTip::hideText();
  // Deletes the hidden tooltip's widgets now rather than on a later turn of the loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return shown;
}

// Every text of the window, with the height its shown text needs at its width.
void expect_no_text_cut(MainView& view, const char* when) {
  // Without a meta-object of its own, a WrappedText is told from other widgets by its type.
  for (QWidget* widget : view.findChildren<QWidget*>()) {
    auto* text = dynamic_cast<WrappedText*>(widget);
    if (text == nullptr || !text->isVisibleTo(&view)) continue;
    // A height below what the width needs would cut lines, and the text must also lie wholly
    // inside the window.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()))
        << when << ": " << text->objectName().toStdString() << " \"" << text->shown_text().toStdString() << "\"";
    const QRect inside(text->mapTo(&view, QPoint(0, 0)), text->size());
    EXPECT_TRUE(view.rect().contains(inside)) << when << ": " << text->objectName().toStdString();
  }
}

// A text that does not fit into its lines is shortened in the middle of its name: what stands
// before and after the name stays, both ends of the name show around one ellipsis, no line is
// cut, and the tooltip holds the whole text. A text that fits shows whole, without a tooltip.
TEST_F(ViewTest, LongNamesAreShortenedInTheirMiddleAndShowWholeInTheTooltip) {
  show_window();
  const struct {
    const char* name;
    const char* widget;
    std::function<void(app::AppState&)> set;
    // The expected text in parts: what stands before the name, the kept start and end of the name,
    // and what follows it.
    QString whole, before, name_start, name_end, after;
  } cases[] = {
      {"ZIP entry", n::SOURCE_INFO, [](app::AppState& s) { s.source_info = zip_ready(LONG_ENTRY); },
       QString::fromStdString(zip_ready(LONG_ENTRY)), "ZIP Archive (0.2 MB) -> Contains: 'exp", "", "2300.bak",
       "' (0.2 MB). Auto-extraction ready."},
      {"server", n::SERVER_SUMMARY, [](app::AppState& s) { s.server = long_server(); },
       QString::fromStdString(long_server()), "", "node0.", ":14330", ""},
      {"database in the status", n::STATUS_LINE,
       [](app::AppState& s) { s.status = "Restoring database [" + LONG_TARGET + "]..."; },
       QString::fromStdString("Restoring database [" + LONG_TARGET + "]..."), "Restoring database [TT", "", "TT",
       "]..."},
      {"error of a connection test", n::TEST_STATUS_LINE,
       [](app::AppState& s) {
         s.editing_connection = true;
         // A name of 3000 'h' characters; the tooltip must begin with "X: Cannot resolve '" and
         // 984 of them.
         s.test_status = app::TestFailed{"Cannot resolve '" + std::string(3000, 'h') + "'"};
       },
       QString::fromStdString("X: Cannot resolve '" + std::string(1000 - 16, 'h')), "X: Cannot resolve 'hh", "", "hh'",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = app::AppState{};
    c.set(state);
    state.restoring = true;  // the progress bar takes its room too
    view.render(state);
    settle();
    auto* text = find<WrappedText>(view, c.widget);
    const QString shown = text->shown_text();
    // U+2026 is the ellipsis character; exactly one must show where the name was cut.
    EXPECT_EQ(shown.count(QChar(0x2026)), 1) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(c.before + c.name_start)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(c.name_end + c.after)) << shown.toStdString();
    EXPECT_TRUE(tooltip_text(text).startsWith(c.whole)) << tooltip_text(text).toStdString();
    expect_no_text_cut(view, c.name);
  }
  // Texts that fit show unchanged and set no tooltip.
  for (const auto* name : {n::SOURCE_INFO, n::SERVER_SUMMARY, n::STATUS_LINE}) {
    SCOPED_TRACE(name);
    state = app::AppState{};
    state.source_info = zip_ready("Sales.bak");
    state.server = "db1.example.com:1433";
    state.status = "Restoring database [Sales]...";
    view.render(state);
    settle();
    auto* text = find<WrappedText>(view, name);
    EXPECT_EQ(text->shown_text(), text->text());
    EXPECT_TRUE(text->toolTip().isEmpty());
  }
}

// Markup in a name is shown as it stands in the tooltip too: an image named in it is never loaded.
TEST_F(ViewTest, TooltipShowsMarkupInANameAsText) {
  show_window();
  // The entry holds markup and 300 'x's, long enough to be shortened so that a tooltip exists;
  // that tooltip must show the markup as literal text.
  const std::string entry = "<img src=\"/dev/zero\"><b>" + std::string(300, 'x') + "</b>.bak";
  state.source_info = zip_ready(entry);
  view.render(state);
  settle();
  auto* info = find<WrappedText>(view, n::SOURCE_INFO);
  EXPECT_EQ(tooltip_text(info), QString::fromStdString(zip_ready(entry)));
}

// Every text of the window reads as a label did: static text, read-only, named by its whole text
// and reachable from its parent; a shortened one has its whole text, without markup, as its
// description.
TEST_F(ViewTest, TextsReadAsStaticTextToAssistiveTechnology) {
  show_window();
  state.source_info = zip_ready(LONG_ENTRY);
  state.server = "db1.example.com:1433";
  state.status = "Restoring database [Sales]...";
  state.log = {"[10:00:00] Orvandelle SQL Restore initialized.", "[10:00:01] Testing connection to 'db1'..."};
  state.editing_connection = true;
  state.test_status = app::TestFailed{"Login failed for user 'sa'."};
  view.render(state);
  settle();
  const struct {
    const char* widget;  // nullptr: a title or a log line
    std::string name;
    std::string description;
  } cases[] = {
      {nullptr, "Source (From)", ""},
      {nullptr, "Target (To)", ""},
      {nullptr, "Activity log", ""},
      {nullptr, "SQL Server connection", ""},
      {n::SOURCE_INFO, zip_ready(LONG_ENTRY), zip_ready(LONG_ENTRY)},
      {n::SERVER_SUMMARY, state.server, ""},
      {n::STATUS_LINE, state.status, ""},
      {n::TEST_STATUS_LINE, "X: Login failed for user 'sa'.", ""},
      {nullptr, state.log[0], ""},
      {nullptr, state.log[1], ""},
  };
  // Finds the text by its whole text, and also by object name when the case gives one; titles and
  // log lines are found by their text alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromStdString(c.name);
    WrappedText* text = nullptr;
    for (QWidget* widget : view.findChildren<QWidget*>()) {
      auto* candidate = dynamic_cast<WrappedText*>(widget);
      if (candidate != nullptr && candidate->text() == name &&
          (c.widget == nullptr || candidate->objectName() == c.widget))
        text = candidate;
    }
    ASSERT_NE(text, nullptr);
    QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(text);
    ASSERT_NE(readable, nullptr);
    EXPECT_EQ(readable->role(), QAccessible::StaticText);
    EXPECT_EQ(readable->text(QAccessible::Name), name);
    // Only the shortened source info has a description, its whole text; the others have an empty
    // one.
    EXPECT_EQ(readable->text(QAccessible::Description), QString::fromStdString(c.description));
    EXPECT_TRUE(readable->state().readOnly);
    ASSERT_NE(readable->parent(), nullptr);
    EXPECT_GE(readable->parent()->indexOfChild(readable), 0);
  }

  // The accessible name follows the new status after the next render.
  auto* status = find<WrappedText>(view, n::STATUS_LINE);
  state.status = "Restore completed successfully.";
  view.render(state);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name),
            QString::fromStdString(state.status));
}

// Huge texts cost what is shown: a name of many megabytes keeps only its ends in the label, the
// tooltip and the input, and the window lays them out and draws them at once.
TEST_F(ViewTest, HugeTextsKeepOnlyTheEndsOfTheirName) {
  show_window();
  // 20 << 20 is 20,971,520 's' characters between "start-" and "-end".
  const std::string huge_server = "start-" + std::string(20 << 20, 's') + "-end";
  const std::string huge_entry = "first-" + std::string(65000, 'e') + "-last.bak";
  state.server = huge_server;
  state.source_info = zip_ready(huge_entry);
  state.target_database = std::string(200000, 'd');
  // 1 << 20 is 1,048,576 'd' characters inside the brackets.
  state.status = "Restoring database [" + std::string(1 << 20, 'd') + "]...";
  state.log = {"[10:00:00] Testing connection to '" + huge_server + "'..."};
  state.editing_connection = true;
  state.test_status = app::TestFailed{huge_server};
  view.render(state);
  settle();
  view.grab();  // draws everything once
  for (const char* name : {n::SERVER_SUMMARY, n::SOURCE_INFO, n::STATUS_LINE, n::TEST_STATUS_LINE}) {
    auto* text = find<WrappedText>(view, name);
    // Each kept end is at most KEPT_NAME_END long: labels allow two ends plus 100 characters
    // around them, tooltips two ends plus 200.
    EXPECT_LE(text->text().size(), 2 * KEPT_NAME_END + 100) << name;
    EXPECT_LE(text->toolTip().size(), 2 * KEPT_NAME_END + 200) << name;
    EXPECT_EQ(text->shown_text().count(QChar(0x2026)), 1) << name;
  }
  EXPECT_TRUE(find<WrappedText>(view, n::SERVER_SUMMARY)->shown_text().startsWith("start-"));
  EXPECT_TRUE(find<WrappedText>(view, n::SERVER_SUMMARY)->shown_text().endsWith("-end"));
  EXPECT_TRUE(find<WrappedText>(view, n::SOURCE_INFO)->shown_text().contains("-last.bak' (0.2 MB)"));
  for (const char* name : {n::SERVER_INPUT, n::DATABASE_INPUT}) {
    auto* input = find<QLineEdit>(view, name);
    // Inputs are cut at maxLength and keep the beginning, instead of the middle shortening that
    // labels use.
    EXPECT_EQ(input->text().size(), input->maxLength()) << name << " holds its beginning";
  }
  // The log line sits inside the scroll area's content widget; it must keep both ends of the huge
  // server name around one cut.
  auto* log_line = view.findChild<QScrollArea*>(n::ACTIVITY_LOG)->widget()->findChild<WrappedText*>();
  ASSERT_NE(log_line, nullptr);
  EXPECT_TRUE(log_line->shown_text().startsWith("[10:00:00] Testing connection to 'start-"));
  EXPECT_TRUE(log_line->shown_text().endsWith("-end'..."));
  EXPECT_LE(log_line->shown_text().size(), 2 * KEPT_NAME_END + 100);
  expect_no_text_cut(view, "huge texts");
}

// With every name as long as it gets, a running restore and a badge, each text keeps its lines
// whole and the activity log keeps its room inside the window.
TEST_F(ViewTest, LongTextsLeaveTheActivityLogItsRoom) {
  show_window();
  const struct {
    const char* name;
    bool restoring;
    app::RestoreOutcome outcome;
  } cases[] = {{"idle", false, app::RestoreOutcome::Failed}, {"restoring", true, app::RestoreOutcome::NoResult}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.source_info = zip_ready(LONG_ENTRY);
    state.server = long_server();
    state.target_database = LONG_TARGET;
    state.status = "Restoring database [" + LONG_TARGET + "]...";
    state.restoring = c.restoring;
    state.last_result = c.outcome;
    state.log = {"[10:00:00] Starting restore workflow for database [" + LONG_TARGET + "] on '" + long_server() +
                 "'..."};
    view.render(state);
    settle();
    expect_no_text_cut(view, c.name);
    auto* box = find<QWidget>(view, "activity_log_box");
    // The log box keeps at least 88 pixels, and its lower edge stays at least 12 pixels above the
    // window's bottom, so its padding shows.
    EXPECT_GE(box->height(), 88);
    EXPECT_LE(box->mapTo(&view, QPoint(0, box->height())).y(), 500 - 12) << "its lower edge and padding show";
    // The long ZIP entry is shortened to fill exactly two lines of size 13.
    EXPECT_EQ(find<WrappedText>(view, n::SOURCE_INFO)->height(), 2 * ui::line_height(13));
  }
}

// The widget of `view` that shows `text` whole.
template <class W>
W* showing(MainView& view, const QString& text) {
  // Returns the first widget of type W whose text matches exactly, or nullptr after recording a
  // failure.
  for (W* widget : view.findChildren<W*>())
    if (widget->text() == text) return widget;
  ADD_FAILURE() << "no widget shows " << text.toStdString();
  return nullptr;
}

// The rows where a text stands beside a taller widget: each text block sits in the vertical middle
// of its row, and every dark pixel of the text lies inside that block.
TEST_F(ViewTest, RowsCentreTheirTexts) {
  show_window();
  const struct {
    const char* name;
    std::string status, server;
  } cases[] = {
      {"one line each", "Ready to restore.", "db1"},
      {"two lines each", "Restoring database [" + std::string(60, 'Q') + "]...", std::string(80, 's') + ".example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.status = c.status;
    state.server = c.server;
    view.render(state);
    settle();
    const QImage picture = view.grab().toImage();
    const struct {
      const char* row;
      WrappedText* text;
      QWidget* beside;
    } rows[] = {
        {"status line beside Restore", find<WrappedText>(view, n::STATUS_LINE), find<QWidget>(view, n::RESTORE_BUTTON)},
        {"Activity log beside the copy button", showing<WrappedText>(view, "Activity log"),
         find<QWidget>(view, n::COPY_LOG_BUTTON)},
        {"server beside SQL Server:", find<WrappedText>(view, n::SERVER_SUMMARY), showing<QLabel>(view, "SQL Server:")},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.row);
      ASSERT_NE(r.text, nullptr);
      ASSERT_NE(r.beside, nullptr);
      // text_rect is the block of drawn lines inside the widget, mapped into window coordinates to
      // compare with the neighbour.
      const QRect block(r.text->mapTo(&view, r.text->text_rect().topLeft()), r.text->text_rect().size());
      const QRect beside(r.beside->mapTo(&view, QPoint(0, 0)), r.beside->size());
      // Comparing sums of top and bottom compares doubled centres, so a limit of 2 means centres
      // within one pixel.
      EXPECT_LE(std::abs((block.top() + block.bottom()) - (beside.top() + beside.bottom())), 2)
          << "text block " << block.top() << ".." << block.bottom() << ", beside it " << beside.top() << ".."
          << beside.bottom();
      const QRect widget(r.text->mapTo(&view, QPoint(0, 0)), r.text->size());
      int ink_top = -1, ink_bottom = -1;
      for (int y = widget.top(); y <= widget.bottom(); ++y)
        for (int x = widget.left(); x <= widget.right(); ++x)
          if (picture.pixelColor(QPoint(x, y) * picture.devicePixelRatio()).value() < 128) {
            if (ink_top < 0) ink_top = y;
            ink_bottom = y;
          }
      ASSERT_GE(ink_top, 0) << "the text is drawn";
      EXPECT_GE(ink_top, block.top());
      EXPECT_LE(ink_bottom, block.bottom());
      EXPECT_LE(block.height(), r.text->height()) << "every line whole";
    }
  }
}

// The error of a failed login as the test line shows it, for a login name of `user`.
std::string login_failed(const std::string& user) {
  // From three lines up, the test below grows the user name inside this message until the text
  // needs enough lines.
  return "SQL Server login handshake error: Token error: 'Login failed for user '" + user +
         "'.' on server TESTSQL executing  on line 1 (code: 18456, state: 1, class: 14)";
}

// Lines of `text` in the test line's font at `width`, laid out by the toolkit alone.
int lines_needed(const QString& text, int width) {
  // Lays the text out with the size-12 font, wrapping at word boundaries or anywhere,
  // independently of the view, so the count checks the view's own layout.
  QTextLayout layout(text, ui::font_of_size(12));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Every line gets the full width; the loop ends when the layout has no text left, so the count
    // is the number of lines needed.
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return lines;
}

// A failed login's text in the test line needs 2 to 8 lines: the panel grows until each shows
// whole; past 8 the name is shortened and its whole text is the tooltip.
TEST_F(ViewTest, TheTestLineShowsUpToEightLinesWhole) {
  show_window();
  state.editing_connection = true;
  state.windows_auth = false;
  auto* line = find<WrappedText>(view, n::TEST_STATUS_LINE);
  const int line_height = ui::line_height(12);
  std::string user;
  // needed runs from 2 to 9; 9 goes past the eight-line limit.
  for (int needed = 2; needed <= 9; ++needed) {
    // The shortest login name whose error needs that many lines.
    for (;;) {
      // Two lines use a short error plus the user name; from three on, the login error. Each round
      // adds "operator " until the text needs at least `needed` lines.
      state.test_status =
          app::TestFailed{needed == 2 ? "Connection refused (os error 111) " + user : login_failed(user)};
      view.render(state);
      settle();
      if (lines_needed(line->text(), line->width()) >= needed) break;
      user += "operator ";
    }
    SCOPED_TRACE(line->text().toStdString());
    const int shown = std::min(needed, 8);
    EXPECT_EQ(line->width(), 452);
    EXPECT_GE(line->height(), shown * line_height);
    // Up to eight lines show whole without a tooltip; at nine the text is shortened to exactly
    // eight lines and gains one.
    EXPECT_EQ(line->shown_text() == line->text(), needed <= 8) << line->shown_text().toStdString();
    EXPECT_EQ(line->toolTip().isEmpty(), needed <= 8);
    EXPECT_EQ(lines_needed(line->shown_text(), line->width()), shown);
    const QRect panel = find<QWidget>(view, n::CONNECTION_DIALOG)->geometry();
    EXPECT_TRUE(QRect(0, 0, 520, 500).contains(panel));
    EXPECT_LE(std::abs(panel.top() - (500 - panel.bottom() - 1)), 1) << "the panel stays centred";
  }
}

// A log line too long to keep whole is shortened in its name, keeps its time stamp, and shows its
// (bounded) text in a tooltip like every other shortened text.
TEST_F(ViewTest, AShortenedLogLineHasItsTooltip) {
  show_window();
  state.log = {"[10:00:00] Selected source file: /srv/" + std::string(3000, 'p') + ".bak",
               "[10:00:01] Testing connection to 'db1'..."};
  view.render(state);
  settle();
  const auto lines = find<QScrollArea>(view, n::ACTIVITY_LOG)->widget()->findChildren<WrappedText*>();
  ASSERT_EQ(lines.size(), 2);
  // The longer of the two texts is taken as the long line, so the order of the children does not
  // matter.
  WrappedText* long_line = lines[0]->text().size() > lines[1]->text().size() ? lines[0] : lines[1];
  WrappedText* short_line = long_line == lines[0] ? lines[1] : lines[0];
  EXPECT_EQ(long_line->text().count(QChar(0x2026)), 1);
  EXPECT_TRUE(long_line->text().startsWith("[10:00:00] Selected source file: /srv/ppp"));
  EXPECT_TRUE(long_line->text().endsWith("ppp.bak"));
  EXPECT_EQ(tooltip_text(long_line), long_line->text());
  // The tooltip is bounded as well, far below the 3000-character path.
  EXPECT_LE(long_line->toolTip().size(), 2 * KEPT_NAME_END + 200);
  EXPECT_TRUE(short_line->toolTip().isEmpty());
}

}  // namespace
