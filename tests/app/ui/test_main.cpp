// Both window test programs lay the view out on Qt's offscreen platform with the program's own
// style and fonts: the behaviour tests use it directly, and the tests of the real program (each
// on an X server of its own) use it to find where each widget of the program's window lies.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/ui/styles.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ui::apply_application_settings(application);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
