// Owns an open file descriptor and closes it on every path.
#pragma once

#include <unistd.h>

namespace platform {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.take()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close_now();
      fd_ = other.take();
    }
    return *this;
  }

  int get() const { return fd_; }
  int take() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now so that a failing close (a write the kernel could not complete) can be reported.
  int close_now() {
    int fd = take();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

}  // namespace platform
