// Colours, container styles and text sizes of the window.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QApplication;

namespace ui {

inline const QColor ACCENT_BLUE{0, 120, 212};
inline const QColor CARD_BACKGROUND{230, 242, 251};
inline const QColor MUTED_TEXT{90, 100, 115};
inline const QColor SUCCESS_GREEN{40, 167, 69};
inline const QColor ERROR_RED{220, 53, 69};
inline const QColor ICON_BLUE{120, 170, 215};
inline const QColor WHITE{255, 255, 255};
inline const QColor BACKDROP_BLACK = QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.45f);

inline constexpr int WINDOW_WIDTH = 520;
inline constexpr int WINDOW_HEIGHT = 500;
inline constexpr int DEFAULT_TEXT_SIZE = 16;
inline constexpr const char* WINDOW_TITLE = "Orvandelle Pelvarisco (free tool)";

// The application font at a pixel size.
QFont font_of_size(int pixel_size);
// A text's line height: 1.3 times its size, rounded.
int line_height(int pixel_size);

// Style sheets for one named container (the selector keeps them off the children).
QString card_style(const QString& object_name);
QString dialog_style(const QString& object_name);
QString muted_text_style();
// Every button of the window in the primary look: accent fill with white text; a disabled button
// is grey with grey text; keyboard focus draws a dark edge.
QString primary_button_style();
QString text_colour_style(const QColor& colour);

// The toolkit settings of the program: Fusion style, white window ground, sans-serif text of
// size 16. Also used by the tests so that they see what the program shows.
void apply_application_settings(QApplication& application);

// The window icon from the embedded PNG; a null icon when it does not decode to 32 x 32.
QIcon window_icon();

}  // namespace ui
