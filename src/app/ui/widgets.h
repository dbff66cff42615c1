// The small building blocks of the window: texts, inputs and buttons of the view's sizes, the
// result badge, the editor's backdrop, and the setters that change a widget only when its
// value differs (so that a refresh leaves focus, cursor and an open pick list alone).
#pragma once

#include <QColor>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QFrame;
class QLineEdit;
class QPushButton;
class QTextLayout;

namespace ui {

QString q(const std::string& text);

// The pieces of a text that carries a name (a file or entry name, a server, a database): the text
// before the name, the name, and the text after it. Only the name is ever shortened.
struct NamedText {
  std::string_view before, name, after;
};
// The name inside a text the program shows: what stands between its first and last quote, else
// between its first "[" and last "]", else the whole text. A log line's time stamp is kept whole.
NamedText name_in(std::string_view text);

// A name's two ends as shown: `cut` when characters between them were left out, otherwise the
// name is head + tail.
struct NameEnds {
  QString head, tail;
  bool cut = false;
};

// A plain text that wraps at word boundaries when its width is too small, and inside a word
// only where that word alone is wider than the line (a host name or a path has no blanks).
// Its lines are 1.3 times the text size apart. When it needs more than `max_lines` lines (0: no
// limit) its name is shortened in the middle with an ellipsis until the text fits; a name of
// thousands of characters keeps only its two ends, so that laying it out costs what is shown.
// While shortened, the whole text (of a bounded length) is the tooltip.
class WrappedText : public QLabel {
 public:
  WrappedText(int size, int max_lines, QWidget* parent);
  // Shows `text`, whose name is found by name_in.
  void show_text(std::string_view text);
  void show_text(const NamedText& text);
  // The text as drawn at the current width.
  QString shown_text() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Fitted {
    QString text;
    int lines = 1;
  };
  // The text as it fits into `width`, remembered per width until the text or font changes.
  const Fitted& fitted(int width) const;
  // Lays `text` out into lines of `width`, stopping past `max_lines` (0: no limit); returns
  // the number of lines.
  int lay_out(QTextLayout& layout, const QString& text, qreal width, int max_lines) const;
  // Keeps the bounded pieces of `text`.
  void take(const NamedText& text) const;
  // Takes up a text given to QLabel::setText directly.
  void adopt_set_text() const;
  void forget_fits();
  void follow_width();

  int line_height_;
  int max_lines_;
  // The text as set (bounded), and its pieces.
  mutable QString whole_;
  mutable QString before_, after_;
  mutable NameEnds name_;
  mutable std::vector<std::pair<int, Fitted>> fits_;
};
// A text set by the program, or the whole text in a tooltip, keeps at most about this many
// characters at each end of its name.
inline constexpr int KEPT_NAME_END = 1000;

// The pick list of database names. Only a name chosen in the open list (a click, or Enter)
// activates it: the wheel, arrow keys and typed letters over the closed list change nothing.
class PickList : public QComboBox {
 public:
  explicit PickList(QWidget* parent);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
};

// A text of `size`, on up to `max_lines` lines (0: as many as it needs).
WrappedText* make_text(const QString& text, int size, QWidget* parent, int max_lines = 0);
// A fixed-width muted label in front of a row, on one line.
QLabel* make_row_label(const QString& text, int width, QWidget* parent);
// A button whose text, text size and padding fix its size, or whose width is fixed (> 0).
QPushButton* make_button(const QString& text, int size, int padding_v, int padding_h, int fixed_width, QWidget* parent);
// A text input that takes typed and pasted text only: a dropped file or text is refused.
QLineEdit* make_input(const QString& placeholder, QWidget* parent);
// The primary button look of styles.h.
void give_primary_look(QPushButton* button);
// A container in card_style.
QFrame* make_card(const char* name, QWidget* parent);

// Text set by the program shows its beginning. Only what the input can hold is converted.
void set_text(QLineEdit* input, const std::string& text);
void set_text(QLabel* label, const QString& text);
void set_text(WrappedText* label, std::string_view text);
void set_button_text(QPushButton* button, const QString& text, int padding_h, bool fixed_width);
void set_style(QWidget* widget, const QString& style);
void set_shown(QWidget* widget, bool shown);
void set_enabled(QWidget* widget, bool enabled);

// The result badge: a filled disc 28 across with its text in the middle.
class Badge : public QWidget {
 public:
  explicit Badge(QWidget* parent);
  void show_outcome(const QColor& colour, const QString& text);
  QString text() const { return text_; }
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
  QString text_;
};

// The darkened layer under the connection editor. It takes every mouse press, release, double
// click and wheel turn that its panel does not, so nothing underneath can be reached.
class Backdrop : public QWidget {
 public:
  explicit Backdrop(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
};

// The second press of a double click presses no button below `root` (nor does the release that
// follows it): the first click may have changed what lies under the pointer, as "Done" does when
// it closes the editor over "Restore". The first click of a double click still clicks.
void ignore_double_clicks(QWidget* root);

// The copy icon: a blue square with a white one 4 to the right and 4 below.
QIcon copy_icon();
// The header logo at its shown height of 34, from the image drawn for that size (or twice it).
QPixmap logo_pixmap();

}  // namespace ui
