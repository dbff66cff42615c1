#include "app/ui/application.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/core/boot.h"
#include "app/core/task_runner.h"
#include "app/core/update.h"
#include "app/ui/runtime.h"
#include "app/ui/styles.h"
#include "common/crash.h"

namespace ui {
namespace {

void print_error(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::fflush(stderr);
}

// While the toolkit connects to the display, a fatal message means no window can be made: the
// program says so and ends with status 1 instead of aborting.
void start_up_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return;
  }
  print_error("The window cannot be created: " + message.simplified().toStdString());
  std::_Exit(1);
}

std::string platform_of(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0) return argv[i + 1];
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  return chosen ? chosen : "";
}

// Closing the main window ends the event loop at once, also while the file dialog (a window of
// its own) is open: left to Qt, the program would live on until its last window closed.
class EndOnClose : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) QCoreApplication::exit(0);
    return false;
  }
};

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> missing_display(int argc, char** argv) {
  const std::string platform = platform_of(argc, argv);
  const bool needs_x_or_wayland =
      platform.empty() || platform.rfind("xcb", 0) == 0 || platform.rfind("wayland", 0) == 0;
  if (needs_x_or_wayland && !set_in_environment("DISPLAY") && !set_in_environment("WAYLAND_DISPLAY"))
    return "The window cannot be created: no display to connect to (neither DISPLAY nor WAYLAND_DISPLAY is set).";
  return std::nullopt;
}

int run_application(int argc, char** argv, std::optional<std::string> start_up_file) {
  if (auto reason = missing_display(argc, argv)) {
    print_error(*reason);
    return 1;
  }
  try {
    QtMessageHandler previous = qInstallMessageHandler(start_up_message_handler);
    QApplication application(argc, argv);
    qInstallMessageHandler(previous);
    QApplication::setApplicationName(QStringLiteral("orvandelle-pelvarisco"));
    QApplication::setDesktopFileName(QStringLiteral("orvandelle-pelvarisco"));
    apply_application_settings(application);

    app::BootResult booted = app::boot(std::move(start_up_file));
    Runtime runtime(std::move(booted.state), app::update, app::run_task);
    MainView& window = runtime.view();
    window.setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    window.setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    if (QIcon icon = window_icon(); !icon.isNull()) window.setWindowIcon(icon);
    window.setAcceptDrops(false);
    EndOnClose end_on_close;
    window.installEventFilter(&end_on_close);
    window.show();
    if (booted.start_up_message) {
      // Posted behind the window's first events, so it reaches update once the window is open.
      QTimer::singleShot(0, &runtime, [&runtime, message = *booted.start_up_message] { runtime.deliver(message); });
    }
    return application.exec();
  } catch (...) {
    common::run_crash_hook(common::describe_current_exception());
    return 101;
  }
}

}  // namespace ui
