#include "app/ui/widgets.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

#include "app/ui/styles.h"

namespace ui {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* make_text(const QString& text, int size, QWidget* parent, bool wrap) {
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
  QPixmap logo(QStringLiteral(":/orvandelle/logo.png"));
  if (logo.isNull()) return {};
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap scaled = logo.scaledToHeight(static_cast<int>(std::lround(34 * ratio)), Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(ratio);
  return scaled;
}

}  // namespace ui
