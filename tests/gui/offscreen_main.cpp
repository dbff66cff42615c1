// The window's behaviour tests run without a display, on Qt's offscreen platform.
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
