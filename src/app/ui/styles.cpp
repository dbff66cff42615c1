/*
 * Builds the window's look from the colours in styles.h: style-sheet strings scoped by an
 * object-name selector, fonts derived from the application font, and the one-time toolkit setup.
 * font_of_size copies whatever font the application holds when it is called, so it gives the
 * sans-serif program font only after apply_application_settings has run.
 */
#include "app/ui/styles.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>
#include <cmath>

namespace ui {
namespace {
// Writes only the red, green and blue channels; any alpha in the colour is dropped.
QString rgb(const QColor& c) { return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue()); }
}  // namespace

QFont font_of_size(int pixel_size) {
  QFont font = QApplication::font();
  font.setPixelSize(pixel_size);
  return font;
}

// For 16 this is 20.8, rounded to 21; for 10 it is 13.
int line_height(int pixel_size) { return static_cast<int>(std::lround(pixel_size * 1.3)); }

// The "#name" selector applies the background and border to the widget with that object name only,
// not to the widgets inside it.
QString card_style(const QString& object_name) {
  return QStringLiteral("#%1 { background-color: %2; border: 1px solid %3; border-radius: 6px; }")
      .arg(object_name, rgb(CARD_BACKGROUND), rgb(ACCENT_BLUE));
}

QString dialog_style(const QString& object_name) {
  return QStringLiteral("#%1 { background-color: %2; border: 2px solid %3; border-radius: 8px; }")
      .arg(object_name, rgb(WHITE), rgb(ACCENT_BLUE));
}

QString muted_text_style() { return text_colour_style(MUTED_TEXT); }

// The normal state uses the accent for both fill and border, so the edge only shows when hover,
// press or focus recolour it.
QString primary_button_style() {
  return QStringLiteral(
             "QPushButton { background-color: %1; color: %2; border: 1px solid %1; border-radius: 4px; padding: 0; }"
             "QPushButton:hover { background-color: %3; border-color: %3; }"
             "QPushButton:pressed { background-color: %4; border-color: %4; }"
             "QPushButton:focus { border-color: %4; }"
             "QPushButton:disabled { background-color: %5; color: %6; border-color: %5; }")
      .arg(rgb(ACCENT_BLUE), rgb(WHITE), rgb(QColor(0, 104, 184)), rgb(QColor(0, 70, 130)), rgb(QColor(204, 214, 224)),
           rgb(QColor(110, 120, 135)));
}

QString text_colour_style(const QColor& colour) { return QStringLiteral("color: %1;").arg(rgb(colour)); }

void apply_application_settings(QApplication& application) {
  application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // The palette starts from Fusion's standard palette rather than the system one, and only the
  // window role is changed.
  QPalette palette = application.style()->standardPalette();
  palette.setColor(QPalette::Window, WHITE);
  application.setPalette(palette);
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(QFont::Normal);
  font.setStretch(QFont::Unstretched);
  font.setStyle(QFont::StyleNormal);
  font.setPixelSize(DEFAULT_TEXT_SIZE);
  application.setFont(font);
}

QIcon window_icon() {
  QImage image(QStringLiteral(":/orvandelle/window_icon.png"));
  // A missing image or one of any other size gives a null icon, which run_application checks
  // before setting it.
  if (image.isNull() || image.width() != 32 || image.height() != 32) return {};
  return QIcon(QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888)));
}

}  // namespace ui
