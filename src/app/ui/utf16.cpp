/*
 * Cuts a QString to a count of UTF-16 units, giving up one more unit rather than split a surrogate
 * pair.
 */
#include "app/ui/utf16.h"

namespace ui {

QString left_units(const QString& text, int units) {
  if (text.size() <= units) return text;
  // With units 5 and a high surrogate at index 4, only 4 units are kept; units 0 keeps nothing.
  if (units > 0 && text.at(units - 1).isHighSurrogate()) --units;
  return text.left(units);
}

QString right_units(const QString& text, int units) {
  if (text.size() <= units) return text;
  if (units > 0 && text.at(text.size() - units).isLowSurrogate()) --units;
  return text.right(units);
}

}  // namespace ui
