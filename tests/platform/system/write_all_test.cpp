#include "platform/system/write_all.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "zip_fixture.h"

namespace {

// A signal handled without SA_RESTART makes a blocked write return early, with part of the
// bytes written or none (EINTR): both happen here, over and over, and every byte still arrives.
TEST(WriteAll, EveryByteArrivesThoughSignalsCutTheWritesShort) {
  struct sigaction handled {};
  handled.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &handled, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = restore_test::pseudo_random_bytes(4 * 1024 * 1024);

  common::Status written;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    written = platform::write_all(fds[1], data);
    done = true;
    close(fds[1]);
  });
  std::string received;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    received.append(buffer, static_cast<std::size_t>(n));
    if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

// A server that closed its end makes the write fail with a text; a SIGPIPE would end the program.
TEST(WriteAll, ASocketClosedAtTheOtherEndIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  const common::Status sent = platform::send_all(fds[0], "request");
  close(fds[0]);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Broken pipe (os error 32)");
}

// A write that takes nothing of a non-empty buffer (as a device or a FUSE file system may
// answer) would be asked again for ever: it fails at once, whether it comes first or after
// part of the bytes went. The stand-in answers an error after many calls, so that a loop ends.
TEST(WriteAll, AWriteThatTakesNothingFailsAtOnce) {
  struct Case {
    const char* name;
    std::size_t taken_first;  // what the first call takes; every later call takes nothing
    const char* error;
  } cases[] = {
      {"at the first write", 0, "Nothing could be written (0 of 10 bytes)"},
      {"after a part", 4, "Nothing could be written (0 of 6 bytes)"},
  };
  static int calls;
  static std::size_t taken_first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    taken_first = c.taken_first;
    const common::Status written = platform::detail::write_all_with(
        [](int, const char*, std::size_t size) -> ssize_t {
          ++calls;
          if (calls == 1 && taken_first > 0) return static_cast<ssize_t>(std::min(taken_first, size));
          if (calls > 1000) {
            errno = EIO;
            return -1;
          }
          return 0;
        },
        -1, "0123456789");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(calls, c.taken_first > 0 ? 2 : 1);
  }
}

}  // namespace
