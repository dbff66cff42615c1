// The real program, each test on an X server of its own. The test process keeps an offscreen
// QApplication with the program's style and fonts to lay the view out unseen, which tells where
// each widget of the program's window lies.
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
