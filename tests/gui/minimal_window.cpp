// The reference of the start-up benchmark: a bare Qt window of the program's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Minimal"));
  window.setFixedSize(520, 500);
  window.show();
  return application.exec();
}
