// Start-up time of the program, from process start to its window being mapped on the X server,
// against a bare Qt window of the same size. Runs on an Xvfb of its own and prints the medians
// and their ratio. Usage: gui_startup_benchmark [runs]
// clang-format off
#include "x_session.h"  // Qt headers before Xlib, whose macros clash with them
#include <X11/Xlib.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from spawning `program` until a top-level window of it is mapped; -1 on failure.
double time_to_window(Display* display, const std::string& program, const std::string& config_home) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);  // forget earlier events
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) environment.push_back(*e);
  environment.push_back("XDG_CONFIG_HOME=" + config_home);
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};

  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, env.data()) != 0) return -1;
  double elapsed = -1;
  while (elapsed < 0) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    if (XPending(display) == 0 && poll(&fd, 1, 20000) <= 0) break;
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  guitest::XServer x_server;
  if (!x_server.running()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  guitest::TempFolder config;
  std::vector<double> program, minimal;
  // One warm-up of each (file cache, font cache), then alternating runs.
  time_to_window(display, ORV_PROGRAM_PATH, config.path().string());
  time_to_window(display, ORV_MINIMAL_WINDOW_PATH, config.path().string());
  for (int i = 0; i < runs; ++i) {
    const double p = time_to_window(display, ORV_PROGRAM_PATH, config.path().string());
    const double m = time_to_window(display, ORV_MINIMAL_WINDOW_PATH, config.path().string());
    if (p < 0 || m < 0) {
      std::fprintf(stderr, "a window did not appear\n");
      return 1;
    }
    program.push_back(p);
    minimal.push_back(m);
  }
  XCloseDisplay(display);
  const double p = median(program), m = median(minimal);
  std::printf("start-up to first shown window, median of %d runs:\n", runs);
  std::printf("  orvandelle-pelvarisco: %.1f ms (min %.1f, max %.1f)\n", p,
              *std::min_element(program.begin(), program.end()), *std::max_element(program.begin(), program.end()));
  std::printf("  minimal Qt window:     %.1f ms (min %.1f, max %.1f)\n", m,
              *std::min_element(minimal.begin(), minimal.end()), *std::max_element(minimal.begin(), minimal.end()));
  std::printf("  ratio: %.2f\n", p / m);
  return 0;
}
