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

#include "app/ui/wrapped_text.h"

class QFrame;
class QLineEdit;
class QPushButton;

namespace ui {

QString q(const std::string& text);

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

// A text of `size`, on up to `max_lines` lines (0: as many as it needs), showing `text` whole.
WrappedText* make_text(std::string_view text, int size, QWidget* parent, int max_lines = 0);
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
