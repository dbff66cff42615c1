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

#include "app/ui/styles.h"
#include "app/ui/utf16.h"
#include "common/text.h"

namespace ui {

QString q(const std::string& text) { return QString::fromStdString(text); }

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

WrappedText* make_text(std::string_view text, int size, QWidget* parent, int max_lines) {
  auto* label = new WrappedText(size, max_lines, parent);
  label->show_text({{}, text, {}});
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
  if (held.size() > most) held = held.substr(0, common::utf8_boundary_before(held, most));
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
