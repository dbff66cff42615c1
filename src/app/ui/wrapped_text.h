// The window's texts: plain text that wraps inside its width, shortens a name in its middle when
// it needs more lines than it may have, and sits in the vertical middle of its room.
#pragma once

#include <QString>
#include <QWidget>
#include <string_view>

#include "common/text.h"

class QScreen;
class QTextLayout;

namespace ui {

// A text set by the program, or the whole text in a tooltip, keeps at most about this many
// characters at each end of its name.
inline constexpr int KEPT_NAME_END = 1000;

// A plain text that wraps at word boundaries when its width is too small, and inside a word
// only where that word alone is wider than the line (a host name or a path has no blanks).
// Its lines are 1.3 times the text size apart. When it needs more than `max_lines` lines (0: no
// limit) its name is shortened in the middle with an ellipsis until the text fits; a name of
// thousands of characters keeps only its two ends, so that laying it out costs what is shown.
// While shortened in either way, the text as given (of a bounded length) is the tooltip, kept as
// plain text and shown wrapped inside the screen, inside a word where it must.
// Assistive technology reads it as a label: static text, read-only, named by its whole text.
class WrappedText : public QWidget {
 public:
  WrappedText(int size, int max_lines, QWidget* parent);

  void show_text(const common::NamedText& text);
  // The text as given, its name bounded to its two ends.
  const QString& text() const { return whole_; }
  // The text as drawn at the current width.
  QString shown_text() const;
  // Where its lines are drawn: a block shorter than the widget stands in its vertical middle.
  QRect text_rect() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // A name's two ends as shown: `cut` when characters between them were left out, otherwise the
  // name is head + tail.
  struct NameEnds {
    QString head, tail;
    bool cut = false;
  };
  static NameEnds name_ends(std::string_view name);
  static QString joined(const NameEnds& ends);

  struct Fit {
    int width = -1;  // none yet
    QString text;
    int lines = 1;
  };
  // The text as it fits into `width`; kept for the last width asked for.
  const Fit& fitted(int width) const;
  // The name shortened around an ellipsis until the text fits into `max_lines_` at `width`;
  // false when even the bare ellipsis does not fit.
  bool shorten(const QString& before, const NameEnds& name, const QString& after, int width, Fit& fit) const;
  // Lays `text` out into lines of `width`, stopping past `max_lines` (0: no limit); returns
  // the number of lines.
  int lay_out(QTextLayout& layout, const QString& text, qreal width, int max_lines) const;
  int lines_at(const QString& text, int width) const;
  // The text, its size or its font changed.
  void refit();
  void follow_width();
  // The tooltip as shown on `screen`: its lines broken to fit, as rich text that keeps them.
  QString tooltip_on(const QScreen* screen) const;

  int line_height_;
  int max_lines_;
  QString before_, after_;
  NameEnds name_;
  QString whole_;
  bool cut_ = false;  // whole_ already leaves characters out
  mutable Fit fit_;
  mutable int natural_width_ = -1;  // unwrapped, once measured
};

}  // namespace ui
