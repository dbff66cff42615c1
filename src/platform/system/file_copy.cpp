#include "platform/system/file_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/system/file_descriptor.h"
#include "platform/system/os_error.h"

namespace platform {
namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 30;

// copy_file_range cannot cross some file systems (or is missing); those errors mean "try
// another way", as long as nothing has been copied yet.
bool worth_falling_back(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF ||
         error == EPERM;
}

common::Result<std::uint64_t> copy_contents(int source, int target) {
  ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::uint64_t copied = 0;
  enum class Method { CopyFileRange, SendFile, ReadWrite } method = Method::CopyFileRange;
  char buffer[65536];
  for (;;) {
    ssize_t done = 0;
    switch (method) {
      case Method::CopyFileRange:
        done = ::copy_file_range(source, nullptr, target, nullptr, CHUNK, 0);
        break;
      case Method::SendFile:
        done = ::sendfile(target, source, nullptr, CHUNK);
        break;
      case Method::ReadWrite: {
        done = ::read(source, buffer, sizeof buffer);
        if (done > 0) {
          ssize_t offset = 0;
          while (offset < done) {
            ssize_t written = ::write(target, buffer + offset, static_cast<std::size_t>(done - offset));
            if (written < 0) {
              if (errno == EINTR) continue;
              return common::fail(os_error_text(errno));
            }
            offset += written;
          }
        }
        break;
      }
    }
    if (done < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (copied == 0 && method != Method::ReadWrite && worth_falling_back(error)) {
        method = method == Method::CopyFileRange ? Method::SendFile : Method::ReadWrite;
        continue;
      }
      return common::fail(os_error_text(error));
    }
    if (done == 0) break;
    copied += static_cast<std::uint64_t>(done);
  }
  return copied;
}

}  // namespace

common::Result<CopiedFile> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return common::fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return common::fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return common::fail(os_error_text(EISDIR));

  // Created here and nowhere else: a file or a link planted under this name (in a folder
  // other people can write into) is refused rather than written through. Mode 0666 under the
  // umask, like any file the user creates there: the folder's owner (the server) must be able
  // to read it, whatever the source's permissions are.
  FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (target.get() < 0) return common::fail(os_error_text(errno));
  struct stat target_info {};
  if (::fstat(target.get(), &target_info) != 0) {
    int error = errno;
    ::unlink(to.c_str());
    return common::fail(os_error_text(error));
  }
  FileIdentity identity{target_info.st_dev, target_info.st_ino};

  auto copied = copy_contents(source.get(), target.get());
  if (!copied) {
    remove_file_if_same(to, identity);
    return common::fail(copied.error());
  }
  if (target.close_now() != 0) {
    int error = errno;
    remove_file_if_same(to, identity);
    return common::fail(os_error_text(error));
  }
  return CopiedFile{*copied, identity};
}

void remove_file_if_same(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (info.st_dev != identity.device || info.st_ino != identity.inode) return;
  ::unlink(path.c_str());
}

}  // namespace platform
