#include "platform/system/file_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system/file_access.h"
#include "platform/system/file_descriptor.h"
#include "platform/system/os_error.h"
#include "platform/system/regular_file.h"
#include "platform/system/same_file.h"
#include "platform/system/write_all.h"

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
          auto written = write_all(target, std::string_view(buffer, static_cast<std::size_t>(done)));
          if (!written) return common::fail(written.error());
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

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

common::Result<CopiedFile, CopyFailure> copy_to_new_run_file(const std::filesystem::path& from,
                                                             const std::filesystem::path& to) {
  auto failure = [](int error) { return common::fail_with(CopyFailure{os_error_text(error)}); };
  // Only a regular file is copied: a FIFO at the source would hold the run until someone
  // writes into it, a device may never end.
  FileDescriptor source(open_regular_file(from.string(), O_RDONLY));
  if (source.get() < 0) return failure(errno);
  // Held open, so that the access the copy gets is that of the folder it is made in. O_PATH:
  // the user may be allowed to write there without listing it.
  const std::filesystem::path folder_path = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  FileDescriptor folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return failure(errno);

  auto made = create_run_file(folder.get(), to, RunFileKind::File);
  if (!made) return common::fail_with(CopyFailure{os_error_text(made.error()), made.error() == EEXIST});
  HeldRunFile held = std::move(made).value();
  auto fail_and_remove = [&held](std::string error) -> common::Result<CopiedFile, CopyFailure> {
    held.remove();
    return common::fail_with(CopyFailure{std::move(error)});
  };
  if (open_to_folder_readers(held.fd(), folder.get()) != 0) return fail_and_remove(os_error_text(errno));
  // Written through a second descriptor, whose close reports a write the kernel could not
  // complete (a network file system writes back at close); the held one keeps the lock.
  FileDescriptor target(::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0));
  if (target.get() < 0) return fail_and_remove(os_error_text(errno));
  auto copied = copy_contents(source.get(), target.get());
  if (!copied) return fail_and_remove(copied.error());
  if (target.close_now() != 0) return fail_and_remove(os_error_text(errno));
  struct stat info {};
  if (::fstat(held.fd(), &info) != 0) return fail_and_remove(os_error_text(errno));
  return CopiedFile{*copied, FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim},
                    std::move(held)};
}

FileState file_state(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat info {};
  if (!names_file(path.c_str(), identity.device, identity.inode, &info)) {
    return info.st_ino == 0 && (errno == ENOENT || errno == ENOTDIR) ? FileState::Gone : FileState::Replaced;
  }
  if (!S_ISREG(info.st_mode)) return FileState::Replaced;
  const bool unchanged = info.st_size == identity.size && same_time(info.st_mtim, identity.modified) &&
                         same_time(info.st_ctim, identity.changed);
  return unchanged ? FileState::Unchanged : FileState::Changed;
}

bool others_can_replace_files_in(const std::filesystem::path& folder) {
  auto replaceable = [](const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_IWOTH) &&
           !(info.st_mode & S_ISVTX);
  };
  // Each folder as it is named (a link on the way is replaceable where it stands) and as it
  // really is (the folders above a link's target count too).
  auto any_on_the_way = [&](std::filesystem::path path) {
    for (;;) {
      if (replaceable(path)) return true;
      if (!path.has_relative_path()) return false;
      path = path.parent_path();
    }
  };
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(folder, error);
  return any_on_the_way(std::filesystem::absolute(folder, error).lexically_normal()) ||
         (!real.empty() && any_on_the_way(real));
}

}  // namespace platform
