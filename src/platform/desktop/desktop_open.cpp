#include "platform/desktop/desktop_open.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace platform {

void open_with_default_handler(const std::filesystem::path& path) {
  std::string argument = path.string();
  char program[] = "xdg-open";
  char* argv[] = {program, argument.data(), nullptr};
  // The middle child exits at once, so the opener is nobody's child to wait for and leaves no zombie.
  pid_t middle = fork();
  if (middle < 0) return;
  if (middle == 0) {
    if (fork() == 0) {
      setsid();
      std::signal(SIGXFSZ, SIG_DFL);  // ignored by this program only, not by what it starts
      execvp(program, argv);
      _exit(127);
    }
    _exit(0);
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
