// The real program on the test session's X server. The test process keeps a QApplication on
// the same display and style to lay the view out unseen, which tells where each widget of the
// program's window lies.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "app/ui/styles.h"

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') qputenv("QT_QPA_PLATFORM", "offscreen");  // the tests skip
  else qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  ui::apply_application_settings(application);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
