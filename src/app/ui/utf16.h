// Cutting a QString by UTF-16 units, as a line edit's length limit and a shortened name count.
#pragma once

#include <QString>

namespace ui {

// At most `units` UTF-16 units from the start (or the end) of `text`, never half of a pair.
QString left_units(const QString& text, int units);
QString right_units(const QString& text, int units);

}  // namespace ui
