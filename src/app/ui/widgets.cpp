#include "app/ui/widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "app/ui/styles.h"

namespace ui {

QString q(const std::string& text) { return QString::fromStdString(text); }

namespace {

const QChar ELLIPSIS(0x2026);

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// At most `units` UTF-16 units from the start (or the end) of `text`, never half of a pair.
QString left_units(const QString& text, int units) {
  if (text.size() <= units) return text;
  if (units > 0 && text.at(units - 1).isHighSurrogate()) --units;
  return text.left(units);
}
QString right_units(const QString& text, int units) {
  if (text.size() <= units) return text;
  if (units > 0 && text.at(text.size() - units).isLowSurrogate()) --units;
  return text.right(units);
}

// The name's two ends. Only a bounded part of a long name is converted: a character takes at
// most 4 bytes of UTF-8 and at most 2 units of UTF-16.
NameEnds name_ends(std::string_view name) {
  constexpr std::size_t bytes = 4 * KEPT_NAME_END;
  if (name.size() <= 2 * bytes) {
    const QString whole = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    if (whole.size() <= 2 * KEPT_NAME_END) return {whole, {}, false};
    return {left_units(whole, KEPT_NAME_END), right_units(whole, KEPT_NAME_END), true};
  }
  std::size_t head_end = bytes;
  while (head_end > 0 && is_continuation(name[head_end])) --head_end;
  std::size_t tail_start = name.size() - bytes;
  while (tail_start < name.size() && is_continuation(name[tail_start])) ++tail_start;
  const std::string_view head = name.substr(0, head_end), tail = name.substr(tail_start);
  return {left_units(QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size())), KEPT_NAME_END),
          right_units(QString::fromUtf8(tail.data(), static_cast<qsizetype>(tail.size())), KEPT_NAME_END), true};
}

// Text around a name is short in every text the program builds; a longer one is cut like a name.
QString bounded(std::string_view text) {
  const NameEnds ends = name_ends(text);
  return ends.cut ? ends.head + ELLIPSIS + ends.tail : ends.head;
}

// "[hh:mm:ss] " in front of a log line.
std::size_t stamp_length(std::string_view text) {
  if (text.size() < 11 || text[0] != '[' || text[9] != ']' || text[10] != ' ') return 0;
  for (std::size_t i : {1u, 2u, 4u, 5u, 7u, 8u})
    if (text[i] < '0' || text[i] > '9') return 0;
  return text[3] == ':' && text[6] == ':' ? 11 : 0;
}

}  // namespace

NamedText name_in(std::string_view text) {
  const std::size_t stamp = stamp_length(text);
  const std::string_view rest = text.substr(stamp);
  for (auto [open, close] : {std::pair{'\'', '\''}, std::pair{'[', ']'}}) {
    const std::size_t first = rest.find(open);
    const std::size_t last = rest.rfind(close);
    if (first != std::string_view::npos && last != std::string_view::npos && last > first)
      return {text.substr(0, stamp + first + 1), rest.substr(first + 1, last - first - 1), rest.substr(last)};
  }
  return {text.substr(0, stamp), rest, {}};
}

WrappedText::WrappedText(int size, int max_lines, QWidget* parent)
    : QLabel(parent), line_height_(line_height(size)), max_lines_(max_lines) {
  setTextFormat(Qt::PlainText);  // state texts are never markup
  setFont(font_of_size(size));
  setWordWrap(true);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Long texts wrap inside their space instead of widening the fixed window.
  setMinimumWidth(1);
  setMinimumHeight(line_height_);
}

void WrappedText::show_text(std::string_view text) { show_text(name_in(text)); }

void WrappedText::take(const NamedText& text) const {
  before_ = bounded(text.before);
  after_ = bounded(text.after);
  name_ = name_ends(text.name);
  whole_ = before_ + name_.head + (name_.cut ? QString(ELLIPSIS) : QString()) + name_.tail + after_;
}

void WrappedText::show_text(const NamedText& text) {
  const QString previous = whole_;
  take(text);
  if (whole_ == previous && whole_ == QLabel::text()) return;
  setText(whole_);
  forget_fits();
}

void WrappedText::adopt_set_text() const {
  if (QLabel::text() == whole_) return;
  // Set with QLabel::setText: the text is bounded already; its name is found the same way.
  const std::string utf8 = QLabel::text().toStdString();
  take(name_in(utf8));
  whole_ = QLabel::text();
  fits_.clear();
}

void WrappedText::forget_fits() {
  fits_.clear();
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

const WrappedText::Fitted& WrappedText::fitted(int width) const {
  adopt_set_text();
  width = std::max(width, 1);
  for (const auto& [known, fit] : fits_)
    if (known == width) return fit;
  if (fits_.size() >= 8) fits_.erase(fits_.begin());

  auto lines_of = [&](const QString& text) {
    QTextLayout layout;
    return lay_out(layout, text, width, max_lines_);
  };
  Fitted fit{whole_, lines_of(whole_)};
  if (max_lines_ > 0 && fit.lines > max_lines_) {
    // Keeps the name's first `kept / 2` (rounded up) and last `kept / 2` characters around an
    // ellipsis; falls back to shortening the whole text when even the bare ellipsis is too much.
    // An uncut name is its own head and tail, of which at most all but one character are kept.
    auto shorten = [&](const QString& before, const NameEnds& name, const QString& after) {
      const QString& tail = name.cut ? name.tail : name.head;
      auto with = [&](int kept) {
        return before + left_units(name.head, (kept + 1) / 2) + ELLIPSIS + right_units(tail, kept / 2) + after;
      };
      if (lines_of(with(0)) > max_lines_) return false;
      int low = 0;
      int high = std::max(static_cast<int>(name.cut ? name.head.size() + tail.size() : name.head.size() - 1), 0);
      while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (lines_of(with(mid)) <= max_lines_)
          low = mid;
        else
          high = mid - 1;
      }
      fit.text = with(low);
      fit.lines = lines_of(fit.text);
      return true;
    };
    if (!shorten(before_, name_, after_) && !shorten({}, name_ends(whole_.toStdString()), {})) {
      fit = {QString(ELLIPSIS), 1};
    }
  }
  fits_.emplace_back(width, fit);
  return fits_.back().second;
}

QString WrappedText::shown_text() const { return fitted(width()).text; }

void WrappedText::follow_width() {
  // Plain text in the tooltip: a name like "<img src=...>" is shown, never loaded.
  const QString tip = shown_text() == whole_ ? QString() : Qt::convertFromPlainText(whole_, Qt::WhiteSpaceNormal);
  if (toolTip() != tip) setToolTip(tip);
}

int WrappedText::heightForWidth(int width) const { return fitted(width).lines * line_height_; }

QSize WrappedText::sizeHint() const {
  adopt_set_text();
  QTextLayout layout;
  lay_out(layout, whole_, 1e6, 0);  // unwrapped
  qreal natural = 1;
  for (int i = 0; i < layout.lineCount(); ++i) natural = std::max(natural, layout.lineAt(i).naturalTextWidth());
  // Like QLabel: a long text asks for about 80 characters' width and the height it needs there,
  // so that containers without height-for-width still make room for its wrapped lines.
  const int width = std::min(static_cast<int>(std::ceil(natural)), fontMetrics().averageCharWidth() * 80);
  return QSize(width, heightForWidth(width));
}

QSize WrappedText::minimumSizeHint() const { return QSize(1, line_height_); }

void WrappedText::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  follow_width();
}

void WrappedText::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    fits_.clear();
    follow_width();
  }
}

void WrappedText::paintEvent(QPaintEvent*) {
  const Fitted& fit = fitted(width());
  QTextLayout layout;
  lay_out(layout, fit.text, width(), max_lines_);
  QPainter painter(this);
  painter.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, foregroundRole()));
  // The text block stands at the top: a label given more height than its lines keeps them whole.
  layout.draw(&painter, QPointF(0, 0));
}

PickList::PickList(QWidget* parent) : QComboBox(parent) {}

void PickList::wheelEvent(QWheelEvent* event) { event->ignore(); }

void PickList::keyPressEvent(QKeyEvent* event) {
  const bool alt_arrow =
      (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) && (event->modifiers() & Qt::AltModifier);
  const bool opens = alt_arrow || event->key() == Qt::Key_F4 || event->key() == Qt::Key_Space;
  if (opens)
    QComboBox::keyPressEvent(event);
  else
    event->ignore();
}

void PickList::inputMethodEvent(QInputMethodEvent* event) { event->ignore(); }

WrappedText* make_text(const QString& text, int size, QWidget* parent, int max_lines) {
  auto* label = new WrappedText(size, max_lines, parent);
  label->show_text(text.toStdString());
  return label;
}

QLabel* make_row_label(const QString& text, int width, QWidget* parent) {
  // One line: "Target Database:" is 110.6 wide in its room of 110, of which its colon's right
  // bearing is the excess; wrapped, it would push its row a line lower for nothing.
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font_of_size(13));
  label->setMinimumHeight(line_height(13));
  label->setFixedWidth(width);
  label->setStyleSheet(muted_text_style());
  return label;
}

namespace {
int button_width(const QPushButton* button, int padding_h) {
  return QFontMetrics(button->font()).horizontalAdvance(button->text()) + 2 * padding_h + 2;
}
}  // namespace

QPushButton* make_button(const QString& text, int size, int padding_v, int padding_h, int fixed_width,
                         QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(font_of_size(size));
  button->setFixedHeight(line_height(size) + 2 * padding_v);
  button->setFixedWidth(fixed_width > 0 ? fixed_width : button_width(button, padding_h));
  button->setAutoDefault(false);
  give_primary_look(button);
  return button;
}

// Set on each button rather than on the window: a style sheet on the window would restyle every
// widget in it, which costs start-up time.
void give_primary_look(QPushButton* button) {
  static const QString style = primary_button_style();
  button->setStyleSheet(style);
}

QLineEdit* make_input(const QString& placeholder, QWidget* parent) {
  auto* input = new QLineEdit(parent);
  input->setFont(font_of_size(13));
  input->setPlaceholderText(placeholder);
  input->setFixedHeight(line_height(13) + 10);
  input->setMinimumWidth(1);
  // A file dragged from a file manager would arrive as its file:// URL, typed in as text: as a
  // backup path, or as the name of the database that the restore replaces.
  input->setAcceptDrops(false);
  return input;
}

QFrame* make_card(const char* name, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(QString::fromLatin1(name));
  card->setStyleSheet(card_style(card->objectName()));
  return card;
}

void set_text(QLineEdit* input, const std::string& text) {
  // An input holds at most maxLength characters, of at most 4 bytes each.
  std::string_view held(text);
  const std::size_t most = 4 * static_cast<std::size_t>(input->maxLength());
  if (held.size() > most) {
    std::size_t end = most;
    while (end > 0 && is_continuation(held[end])) --end;
    held = held.substr(0, end);
  }
  QString value = QString::fromUtf8(held.data(), static_cast<qsizetype>(held.size()));
  value = left_units(value, input->maxLength());
  if (input->text() == value) return;
  QSignalBlocker block(input);
  input->setText(value);
  input->setCursorPosition(0);
}

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void set_text(WrappedText* label, std::string_view text) { label->show_text(text); }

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

Badge::Badge(QWidget* parent) : QWidget(parent) {
  setFixedSize(28, 28);
  setFont(font_of_size(12));
}

void Badge::show_outcome(const QColor& colour, const QString& text) {
  if (colour == colour_ && text == text_) return;
  colour_ = colour;
  text_ = text;
  setAccessibleName(text);
  update();
}

void Badge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour_);
  painter.drawEllipse(QRectF(0, 0, 28, 28));
  painter.setPen(WHITE);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text_);
}

Backdrop::Backdrop(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }
void Backdrop::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), BACKDROP_BLACK); }
void Backdrop::mousePressEvent(QMouseEvent* event) { event->accept(); }
void Backdrop::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void Backdrop::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void Backdrop::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void Backdrop::wheelEvent(QWheelEvent* event) { event->accept(); }

namespace {

// Swallows a button's double-click press and the release that follows it, which reaches the
// same button (it holds the mouse from the press on).
class DoubleClickGuard : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonDblClick:
        swallowing_ = watched;
        return true;
      case QEvent::MouseButtonRelease:
        if (swallowing_ != watched) return false;
        swallowing_ = nullptr;
        return true;
      case QEvent::MouseButtonPress:
        swallowing_ = nullptr;
        return false;
      default:
        return false;
    }
  }

 private:
  const QObject* swallowing_ = nullptr;
};

}  // namespace

void ignore_double_clicks(QWidget* root) {
  auto* guard = new DoubleClickGuard(root);
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) button->installEventFilter(guard);
}

// Both squares have a white border of width 1 and corner radius 1.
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
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  const bool dense = ratio > 1.0;
  QPixmap logo(dense ? QStringLiteral(":/orvandelle/logo_68.png") : QStringLiteral(":/orvandelle/logo_34.png"), "PNG");
  logo.setDevicePixelRatio(dense ? 2.0 : 1.0);
  return logo;
}

}  // namespace ui
