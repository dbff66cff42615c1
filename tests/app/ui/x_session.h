// The real program on the X server of the test session: started as a child process, found by
// its window, driven with xdotool and photographed with ImageMagick's import.
#pragma once

#include <sys/types.h>

#include <QImage>
#include <QPoint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace guitest {

namespace fs = std::filesystem;

// Runs a command (no shell) with a time limit; returns its exit status and its standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(20));

// Waits until `done` holds, checking every 50 ms; false after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);

// A fresh temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An X server (Xvfb) of this test alone, on a display number it picks itself; DISPLAY points
// at it while the object lives, so that parallel tests never share a screen, a pointer or the
// keyboard focus.
class XServer {
 public:
  // screen: Xvfb's screen as WIDTHxHEIGHTxDEPTH.
  explicit XServer(const std::string& screen = "1280x1024x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> previous_display_;
};

// One run of the program with its own XDG_CONFIG_HOME and temporary folder.
class Program {
 public:
  // config_home: the XDG_CONFIG_HOME handed to the program; its "tmp" folder is the program's
  // TMPDIR, so that a restore sees no other test's files, and its "run" folder the program's
  // XDG_RUNTIME_DIR. Extra environment is inherited from this process.
  Program(const fs::path& config_home, const std::vector<std::string>& arguments);
  ~Program();  // kills the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The X window id of the shown main window, once it is mapped; empty on time-out.
  std::string wait_for_window();
  const std::string& window() const { return window_; }

  void click(QPoint at);
  // Two presses close enough in time that the window system delivers the second as a double click.
  void double_click(QPoint at);
  void type(const std::string& text);
  void key(const std::string& keys);
  // Saves the window's picture (at its size on the screen) as PNG and returns it.
  QImage screenshot(const fs::path& file);

  fs::path temporary_folder() const { return config_home_ / "tmp"; }
  fs::path app_log() const;
  std::vector<std::string> app_log_lines() const;
  // Waits until a line of app.log contains `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Asks the window to close (as the close button does) and returns the exit status.
  int close_and_wait();
  // Waits for the program to end by itself and returns its exit status (-1 on time-out).
  int wait_for_exit(std::chrono::milliseconds limit);

 private:
  fs::path config_home_;
  pid_t pid_ = -1;
  std::string window_;
  std::optional<int> exit_status_;
};

// Where the screenshots of this build go.
fs::path screenshot_folder();

}  // namespace guitest
