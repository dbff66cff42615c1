#include "app/ui/wrapped_text.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <string>

#include "app/ui/styles.h"
#include "app/ui/utf16.h"

namespace ui {
namespace {

const QChar ELLIPSIS(0x2026);

QString from_utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// What a label offered: static text, read-only, its whole text as its name (unless one is set);
// its description is the plain tooltip.
class AccessibleText : public QAccessibleWidget {
 public:
  explicit AccessibleText(WrappedText* text) : QAccessibleWidget(text, QAccessible::StaticText) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return static_cast<const WrappedText*>(widget())->text();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    return state;
  }
};

// WrappedText has no meta-object of its own, so it is asked for under the name "QWidget".
QAccessibleInterface* accessible_text(const QString&, QObject* object) {
  if (auto* text = dynamic_cast<WrappedText*>(object)) return new AccessibleText(text);
  return nullptr;
}

}  // namespace

// Only a bounded part of a long name is converted: a character takes at most 4 bytes of UTF-8
// and at most 2 units of UTF-16.
WrappedText::NameEnds WrappedText::name_ends(std::string_view name) {
  constexpr std::size_t bytes = 4 * KEPT_NAME_END;
  if (name.size() <= 2 * bytes) {
    const QString whole = from_utf8(name);
    if (whole.size() <= 2 * KEPT_NAME_END) return {whole, {}, false};
    return {left_units(whole, KEPT_NAME_END), right_units(whole, KEPT_NAME_END), true};
  }
  const std::string_view head = name.substr(0, common::utf8_boundary_before(name, bytes));
  const std::string_view tail = name.substr(common::utf8_boundary_after(name, name.size() - bytes));
  return {left_units(from_utf8(head), KEPT_NAME_END), right_units(from_utf8(tail), KEPT_NAME_END), true};
}

QString WrappedText::joined(const NameEnds& ends) { return ends.cut ? ends.head + ELLIPSIS + ends.tail : ends.head; }

WrappedText::WrappedText(int size, int max_lines, QWidget* parent)
    : QWidget(parent), line_height_(line_height(size)), max_lines_(max_lines) {
  static const bool accessible = (QAccessible::installFactory(accessible_text), true);
  (void)accessible;
  setFont(font_of_size(size));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Long texts wrap inside their space instead of widening the fixed window.
  setMinimumWidth(1);
  setMinimumHeight(line_height_);
}

// Text around a name is short in every text the program builds; a longer one is cut like a name.
void WrappedText::show_text(const common::NamedText& text) {
  const NameEnds before = name_ends(text.before), after = name_ends(text.after);
  NameEnds name = name_ends(text.name);
  QString shown_before = joined(before), shown_after = joined(after);
  if (shown_before == before_ && shown_after == after_ && name.head == name_.head && name.tail == name_.tail &&
      name.cut == name_.cut)
    return;
  before_ = std::move(shown_before);
  after_ = std::move(shown_after);
  name_ = std::move(name);
  whole_ = before_ + joined(name_) + after_;
  cut_ = before.cut || name_.cut || after.cut;
  refit();
  // As a label tells of a new text: a screen reader speaks a changed status line from this.
  if (accessibleName().isEmpty()) {
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
  }
}

void WrappedText::refit() {
  fit_ = {};
  natural_width_ = -1;
  updateGeometry();
  follow_width();
  update();
}

int WrappedText::lay_out(QTextLayout& layout, const QString& text, qreal width, int max_lines) const {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QString shown = text;
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);  // a line break in a text starts a new line
  layout.setText(shown);
  layout.setFont(font());
  layout.setTextOption(option);
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, lines * line_height_ + (line_height_ - line.height()) / 2));
    ++lines;
    // Lines beyond the limit only tell that the text does not fit.
    if (max_lines > 0 && lines > max_lines) break;
  }
  layout.endLayout();
  return std::max(lines, 1);
}

int WrappedText::lines_at(const QString& text, int width) const {
  QTextLayout layout;
  return lay_out(layout, text, width, max_lines_);
}

// Keeps the name's first `kept / 2` (rounded up) and last `kept / 2` characters around an
// ellipsis. An uncut name is its own head and tail, of which at most all but one character are kept.
bool WrappedText::shorten(const QString& before, const NameEnds& name, const QString& after, int width,
                          Fit& fit) const {
  const QString& tail = name.cut ? name.tail : name.head;
  auto with = [&](int kept) {
    return before + left_units(name.head, (kept + 1) / 2) + ELLIPSIS + right_units(tail, kept / 2) + after;
  };
  if (lines_at(with(0), width) > max_lines_) return false;
  int low = 0;
  int high = std::max(static_cast<int>(name.cut ? name.head.size() + tail.size() : name.head.size() - 1), 0);
  while (low < high) {
    const int mid = (low + high + 1) / 2;
    if (lines_at(with(mid), width) <= max_lines_)
      low = mid;
    else
      high = mid - 1;
  }
  fit.text = with(low);
  fit.lines = lines_at(fit.text, width);
  return true;
}

const WrappedText::Fit& WrappedText::fitted(int width) const {
  width = std::max(width, 1);
  if (fit_.width == width) return fit_;
  Fit fit{width, whole_, lines_at(whole_, width)};
  // Falls back to shortening the whole text when even the bare ellipsis in the name is too much.
  if (max_lines_ > 0 && fit.lines > max_lines_ && !shorten(before_, name_, after_, width, fit) &&
      !shorten({}, name_ends(whole_.toStdString()), {}, width, fit)) {
    fit.text = QString(ELLIPSIS);
    fit.lines = 1;
  }
  fit_ = std::move(fit);
  return fit_;
}

QString WrappedText::shown_text() const { return fitted(width()).text; }

QRect WrappedText::text_rect() const {
  const int block = fitted(width()).lines * line_height_;
  return QRect(0, std::max((height() - block) / 2, 0), width(), block);
}

void WrappedText::follow_width() {
  const bool shortened = cut_ || shown_text() != whole_;
  const QString tip = shortened ? whole_ : QString();
  if (toolTip() != tip) setToolTip(tip);
}

// The toolkit wraps a tooltip at blanks only, so a long name without any would run past both
// edges of the screen: its lines are broken here as the text's own lines are, at most about 80
// characters wide and never wider than most of the screen. Each line is escaped, so a name like
// "<img src=...>" is shown, never loaded.
QString WrappedText::tooltip_on(const QScreen* screen) const {
  const QFont font = QToolTip::font();
  qreal width = QFontMetricsF(font).horizontalAdvance(QLatin1Char('x')) * 80;
  if (screen != nullptr) width = std::min(width, screen->geometry().width() * 0.8);
  QString text = toolTip();
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QTextLayout layout(text, font);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    QString piece = text.mid(line.textStart(), line.textLength());
    if (piece.endsWith(QChar::LineSeparator)) piece.chop(1);
    lines.push_back(piece.toHtmlEscaped());
  }
  layout.endLayout();
  return QStringLiteral("<p style='white-space:pre'>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
}

bool WrappedText::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  if (toolTip().isEmpty()) {
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  const QPoint at = static_cast<QHelpEvent*>(event)->globalPos();
  const QScreen* screen = QGuiApplication::screenAt(at);
  QToolTip::showText(at, tooltip_on(screen != nullptr ? screen : this->screen()), this, QRect(), toolTipDuration());
  return true;
}

int WrappedText::heightForWidth(int width) const { return fitted(width).lines * line_height_; }

QSize WrappedText::sizeHint() const {
  if (natural_width_ < 0) {
    QTextLayout layout;
    lay_out(layout, whole_, 1e6, 0);  // unwrapped
    qreal natural = 1;
    for (int i = 0; i < layout.lineCount(); ++i) natural = std::max(natural, layout.lineAt(i).naturalTextWidth());
    natural_width_ = static_cast<int>(std::ceil(natural));
  }
  // Like QLabel, a long text asks for about 80 characters' width. Its height is that of the width
  // it is drawn at, once it has one: a container that caps it at its hint still shows every line.
  const int width = std::min(natural_width_, fontMetrics().averageCharWidth() * 80);
  return QSize(width, heightForWidth(testAttribute(Qt::WA_Resized) ? this->width() : width));
}

QSize WrappedText::minimumSizeHint() const { return QSize(1, line_height_); }

void WrappedText::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  follow_width();
}

void WrappedText::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) refit();
}

void WrappedText::paintEvent(QPaintEvent*) {
  const Fit& fit = fitted(width());
  QTextLayout layout;
  lay_out(layout, fit.text, width(), max_lines_);
  QPainter painter(this);
  painter.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, foregroundRole()));
  layout.draw(&painter, QPointF(0, text_rect().top()));
}

}  // namespace ui
