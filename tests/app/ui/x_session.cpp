/*
 * Starts and drives the program under test for GUI tests: a private Xvfb display, the program as a
 * child process with its own environment, and helpers that run xdotool and import with time
 * limits. The XServer constructor rewrites DISPLAY in this process, and Program copies the
 * environment when it is built, so the server must exist before the program. wait_for_window fills
 * the window id that click, type, key, screenshot and close_and_wait use, so it must run before
 * them. Every long-lived child goes through spawn_tied, and every exit is collected through reap;
 * Program keeps the first status it collects so that a reaped pid is never killed or waited for
 * again.
 */
#include "x_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX requires this declaration; the current environment is handed to children through it.
extern char** environ;

namespace guitest {

namespace {

// The pointers borrow from the strings in argv, so argv must outlive the returned array and stay
// unchanged; the trailing null ends the list exec expects.
std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a child that the kernel kills when this test process dies, however it dies (a CTest
// time-out kills it without running any destructor). Everything is prepared before fork, as
// the child of a threaded process may only make async-signal-safe calls.
pid_t spawn_tied(const std::vector<std::string>& argv, char** env, int keep_fd = -1, bool quiet = false) {
  auto args = c_arguments(argv);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  // The parent returns the child's pid, or -1 when fork fails; callers test for a negative pid.
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between fork and prctl, no death signal will come, so the child gives up by
  // itself.
  if (getppid() != parent) _exit(127);
  // Only standard error is silenced; if /dev/null cannot be opened it stays as it was.
  if (quiet) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  }
  (void)keep_fd;  // stays open across exec (no O_CLOEXEC)
  execvpe(args[0], args.data(), env);
  // Reached only when exec fails; 127 is what a caller then sees as the exit status.
  _exit(127);
}

// Returns nothing while the child still runs (WNOHANG) or when waitpid fails; a signal death maps
// as a shell does, e.g. SIGKILL (9) gives 137.
std::optional<int> reap(pid_t pid, bool block) {
  int status = 0;
  const pid_t done = waitpid(pid, &status, block ? 0 : WNOHANG);
  if (done != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  int pipe_fds[2];
  // Both ends are close-on-exec; the dup2 below gives the child a standard output without that
  // flag, so only that copy reaches the command.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  auto args = c_arguments(argv);
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read sees end-of-file once the command closes its output.
  close(pipe_fds[1]);
  CommandResult result;
  // A command that cannot be started gives status -1 and empty output.
  if (spawned != 0) {
    close(pipe_fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{pipe_fds[0], POLLIN, 0};
    // A poll that times out or fails ends the reading, as does end-of-file or a read error below.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  if (auto status = reap(pid, false)) {
    result.status = *status;
    return result;
  }
  // Still running past the limit, or closed its output early: give it a moment, then kill.
  for (int i = 0; i < 20; ++i) {
    if (auto status = reap(pid, false)) {
      result.status = *status;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A killed command keeps status -1; the output read so far is still returned.
  kill(pid, SIGKILL);
  reap(pid, true);
  return result;
}

// done is checked at least once, even with a zero limit, and once more after each 50 ms sleep
// until the deadline has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string, so a poll for log text simply finds no
  // match.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // Missing parent folders are created first; an existing file is replaced.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "orv-gui-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so path_ takes the name it actually created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ignored);
}

XServer::XServer(const std::string& screen) {
  // Kept so the destructor can put DISPLAY back, or remove it if it was unset.
  if (const char* display = std::getenv("DISPLAY")) previous_display_ = display;
  int fds[2];
  // On failure the object stays without a server and running() is false.
  if (pipe(fds) != 0) return;
  // -noreset: by default the server resets when its last client leaves, and a program started
  // during that reset cannot connect (seen when one test starts the program twice).
  const std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                                      "tcp",  "-noreset"};
  // Only the write end has to reach Xvfb, whose -displayfd argument names its descriptor number.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_ = spawn_tied(argv, environ, fds[1], true);
  // With the parent's copy closed, the read below ends at end-of-file if Xvfb dies before writing.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  pollfd fd{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&fd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // No number means no usable display: the server is killed and DISPLAY stays untouched.
  if (number.empty()) {
    kill(pid_, SIGKILL);
    reap(pid_, true);
    pid_ = -1;
    return;
  }
  // Children started from now on, including any Program, inherit the new display.
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

XServer::~XServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // SIGTERM first, then SIGKILL if the server has not ended within 5 seconds.
    if (!wait_until([&] { return reap(pid_, false).has_value(); }, std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      reap(pid_, true);
    }
  }
  if (previous_display_)
    setenv("DISPLAY", previous_display_->c_str(), 1);
  else
    unsetenv("DISPLAY");
}

Program::Program(const fs::path& config_home, const std::vector<std::string>& arguments) : config_home_(config_home) {
  // ORV_PROGRAM_PATH comes from the build.
  std::vector<std::string> argv{ORV_PROGRAM_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The variables set below are dropped here so that the program sees only one value of each.
    if (entry.rfind("XDG_CONFIG_HOME=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
        entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
      continue;
    environment.push_back(entry);
  }
  environment.push_back("XDG_CONFIG_HOME=" + config_home.string());
  fs::create_directories(temporary_folder());
  environment.push_back("TMPDIR=" + temporary_folder().string());
  // Without a runtime folder the toolkit makes one in the temporary folder, where a test looks
  // for the files a run leaves behind.
  const fs::path runtime = config_home / "run";
  fs::create_directories(runtime);
  // owner_all replaces all permission bits, leaving the folder readable only by its owner, as a
  // runtime folder must be.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  // A session bus found only in the caller's runtime folder stays the program's session bus.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* caller_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only when no bus address is set and the caller's runtime folder holds a bus socket, which the
  // redirected XDG_RUNTIME_DIR would otherwise hide.
  if (bus == nullptr && caller_runtime != nullptr && *caller_runtime != '\0' &&
      fs::is_socket(fs::path(caller_runtime) / "bus"))
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (fs::path(caller_runtime) / "bus").string());
  auto env = c_arguments(environment);
  pid_ = spawn_tied(argv, env.data());
  // Only a failed fork is caught here; a failed exec shows up later as exit status 127.
  if (pid_ < 0) throw std::runtime_error("cannot start the program");
}

Program::~Program() {
  // A collected status means the pid is already reaped and may belong to another process now.
  if (exit_status_) return;
  kill(pid_, SIGKILL);
  reap(pid_, true);
}

std::string Program::wait_for_window() {
  wait_until(
      [&] {
        // xdotool prints one matching window id per line; the first is kept, and the title must
        // match the whole pattern.
        CommandResult found = run_command({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid_),
                                           "--name", "^Orvandelle Pelvarisco \\(free tool\\)$"},
                                          std::chrono::seconds(5));
        std::istringstream lines(found.output);
        std::string id;
        if (std::getline(lines, id) && !id.empty()) window_ = id;
        return !window_.empty();
      },
      std::chrono::seconds(20));
  if (!window_.empty()) {
    // No window manager runs: give the window the keyboard focus ourselves.
    run_command({"xdotool", "windowfocus", "--sync", window_}, std::chrono::seconds(5));
    // Ready for input once its content is drawn (the white window ground in its corner).
    const fs::path probe = config_home_ / "first-paint.png";
    wait_until(
        [&] {
          // A 1x1 crop at (3,3) of the window, saved as the probe image and polled for up to 10
          // seconds.
          run_command({"import", "-window", window_, "-crop", "1x1+3+3", "+repage", probe.string()});
          const QImage corner(QString::fromStdString(probe.string()));
          return !corner.isNull() && corner.pixelColor(0, 0) == QColor(255, 255, 255);
        },
        std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Empty when no window was found within 20 seconds.
  return window_;
}

void Program::click(QPoint at) {
  run_command(
      {"xdotool", "mousemove", "--window", window_, std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
  // Room for the message's batch to run and the view to follow before the next input arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void Program::double_click(QPoint at) {
  // The two clicks are 120 ms apart.
  run_command({"xdotool", "mousemove", "--window", window_, std::to_string(at.x()), std::to_string(at.y()), "click",
               "--repeat", "2", "--delay", "120", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void Program::type(const std::string& text) {
  // 20 ms between keystrokes.
  run_command({"xdotool", "type", "--delay", "20", "--window", window_, text});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

void Program::key(const std::string& keys) {
  // keys uses xdotool's key syntax, and several keys may be given in one string.
  run_command({"xdotool", "key", "--window", window_, keys});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

QImage Program::screenshot(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // Taken from the screen, so that pop-ups over the window (an open pick list) are in it too.
  int x = 0, y = 0, width = 520, height = 500;
  const std::string where = run_command({"xdotool", "getwindowgeometry", window_}).output;
  // Reads the "Position: X,Y" and "Geometry: WxH" lines; with the defaults the crop is
  // "520x500+0+0".
  std::sscanf(where.c_str() + std::min(where.size(), where.find("Position: ") + 10), "%d,%d", &x, &y);
  std::sscanf(where.c_str() + std::min(where.size(), where.find("Geometry: ") + 10), "%dx%d", &width, &height);
  const std::string crop =
      std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
  // Cut from the root window at the window's place on the screen.
  run_command({"import", "-window", "root", "-crop", crop, "+repage", file.string()});
  return QImage(QString::fromStdString(file.string()));
}

fs::path Program::app_log() const { return config_home_ / "OrvandellePelvarisco" / "app.log"; }

std::vector<std::string> Program::app_log_lines() const {
  std::vector<std::string> lines;
  // A missing log gives no lines.
  std::istringstream in(read_file(app_log()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Program::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  // Rereads the whole log on each check, so text anywhere in the file counts.
  return wait_until([&] { return read_file(app_log()).find(text) != std::string::npos; }, limit);
}

int Program::close_and_wait() {
  // What a window manager sends when the close button is pressed: WM_DELETE_WINDOW.
  if (Display* display = XOpenDisplay(nullptr)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    // The id is decimal as xdotool printed it; an empty id, before a window was found, makes
    // std::stoul throw.
    event.xclient.window = std::stoul(window_);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the client that created the window, which is the
    // program.
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
  }
  // Waits up to 10 seconds for the exit.
  return wait_for_exit(std::chrono::seconds(10));
}

int Program::wait_for_exit(std::chrono::milliseconds limit) {
  // A status is collected only once; later calls return the stored value.
  if (exit_status_) return *exit_status_;
  wait_until(
      [&] {
        exit_status_ = reap(pid_, false);
        return exit_status_.has_value();
      },
      limit);
  // -1 on time-out; the program keeps running and the destructor kills it.
  return exit_status_.value_or(-1);
}

// ORV_SCREENSHOT_FOLDER comes from the build.
fs::path screenshot_folder() { return ORV_SCREENSHOT_FOLDER; }

}  // namespace guitest
