#include "app/ui/widgets.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "app/ui/styles.h"

namespace ui {

QString q(const std::string& text) { return QString::fromStdString(text); }

WrappedText::WrappedText(int size, QWidget* parent) : QLabel(parent), line_height_(line_height(size)) {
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

int WrappedText::lay_out(QTextLayout& layout, qreal width) const {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QString shown = text();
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
  }
  layout.endLayout();
  return std::max(lines, 1) * line_height_;
}

int WrappedText::heightForWidth(int width) const {
  QTextLayout layout;
  return lay_out(layout, std::max(width, 1));
}

QSize WrappedText::sizeHint() const {
  QTextLayout layout;
  lay_out(layout, 1e6);  // unwrapped
  qreal natural = 1;
  for (int i = 0; i < layout.lineCount(); ++i) natural = std::max(natural, layout.lineAt(i).naturalTextWidth());
  // Like QLabel: a long text asks for about 80 characters' width and the height it needs there,
  // so that containers without height-for-width still make room for its wrapped lines.
  const int width = std::min(static_cast<int>(std::ceil(natural)), fontMetrics().averageCharWidth() * 80);
  return QSize(width, heightForWidth(width));
}

QSize WrappedText::minimumSizeHint() const { return QSize(1, line_height_); }

void WrappedText::paintEvent(QPaintEvent*) {
  QTextLayout layout;
  const int height = lay_out(layout, width());
  QPainter painter(this);
  painter.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, foregroundRole()));
  layout.draw(&painter, QPointF(0, (this->height() - height) / 2));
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

QLabel* make_text(const QString& text, int size, QWidget* parent) {
  auto* label = new WrappedText(size, parent);
  label->setText(text);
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
  const QString value = q(text);
  if (input->text() == value) return;
  QSignalBlocker block(input);
  input->setText(value);
  input->setCursorPosition(0);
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
