// Start-up time of the program, from process start to its window being mapped on the X server,
// against two references of the same size: a bare Qt window, and one holding a label and a line
// edit. Runs on an Xvfb of its own and prints the medians and the ratios. The program is also
// started with a server name of 100,000 characters in its settings, beside its normal start.
// Run it inside a D-Bus session: without one, Qt's accessibility bridge autolaunches a bus in
// every process.
// Usage: gui_startup_benchmark [runs] [program of another build, measured in the same runs]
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
double time_to_window(Display* display, const std::vector<std::string>& command, const std::string& config_home) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);  // forget earlier events
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) environment.push_back(*e);
  environment.push_back("XDG_CONFIG_HOME=" + config_home);
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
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

struct Subject {
  const char* name;
  std::vector<std::string> command;
  std::vector<double> times;
  std::string config_home;  // empty: the shared one without settings
};

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    std::fprintf(stderr, "warning: no D-Bus session; every start pays for an autolaunched bus\n");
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
  guitest::TempFolder long_server_config;
  guitest::write_file(long_server_config.path() / "OrvandellePelvarisco" / "settings.ini",
                      "server=" + std::string(100000, 's') + "\nwindows_auth=true\n");
  std::vector<Subject> subjects = {
      {"orvandelle-pelvarisco", {ORV_PROGRAM_PATH}, {}, {}},
      {"bare Qt window", {ORV_MINIMAL_WINDOW_PATH}, {}, {}},
      {"label + line edit window", {ORV_MINIMAL_WINDOW_PATH, "--with-inputs"}, {}, {}},
  };
  if (argc > 2) subjects.push_back({"other build", {argv[2]}, {}, {}});
  subjects.push_back({"100,000-character server", {ORV_PROGRAM_PATH}, {}, long_server_config.path().string()});
  for (auto& s : subjects)
    if (s.config_home.empty()) s.config_home = config.path().string();
  // One warm-up of each (file cache, font cache), then interleaved runs.
  for (auto& s : subjects) time_to_window(display, s.command, s.config_home);
  for (int i = 0; i < runs; ++i) {
    for (auto& s : subjects) {
      const double t = time_to_window(display, s.command, s.config_home);
      if (t < 0) {
        std::fprintf(stderr, "a window of %s did not appear\n", s.name);
        return 1;
      }
      s.times.push_back(t);
    }
  }
  XCloseDisplay(display);
  std::printf("start-up to first shown window, median of %d runs:\n", runs);
  for (const auto& s : subjects)
    std::printf("  %-26s %6.1f ms (min %.1f, max %.1f)\n", s.name, median(s.times),
                *std::min_element(s.times.begin(), s.times.end()), *std::max_element(s.times.begin(), s.times.end()));
  // The programs: the first subject and, after the two references, the other build.
  for (std::size_t i = 0; i < 4 && i < subjects.size() - 1; i += 3) {
    const double program = median(subjects[i].times);
    std::printf("  %s: ratio to the bare window %.2f, to the label + line edit one %.2f\n", subjects[i].name,
                program / median(subjects[1].times), program / median(subjects[2].times));
  }
  const double long_server = median(subjects.back().times);
  std::printf("  100,000-character server: ratio to the normal start %.2f\n", long_server / median(subjects[0].times));
  return 0;
}
