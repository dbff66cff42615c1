// The references of the start-up benchmark: a bare Qt window of the program's size, or with
// "--with-inputs" the same window holding one label and one line edit.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  const bool with_inputs = argc > 1 && std::strcmp(argv[1], "--with-inputs") == 0;
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Minimal"));
  window.setFixedSize(520, 500);
  if (with_inputs) {
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QLabel(QStringLiteral("Backup file"), &window));
    column->addWidget(new QLineEdit(&window));
    column->addStretch(1);
  }
  window.show();
  return application.exec();
}
