#include "platform/system/file_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/system/file_descriptor.h"
#include "platform/system/os_error.h"
#include "platform/system/regular_file.h"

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

// Who may read the copy. Only those whom the folder lets through (its search permission)
// reach the file at all, and the folder is the server's: so the copy opens to the folder's
// own readers, never by the user's umask. It takes the folder's group (a setgid folder gives
// it already; otherwise when the user belongs to that group) and group read when the folder
// admits its group; read for others when the folder admits others, or when the folder's
// owner (as a rule the server's account) is someone else, who reads the copy as an "other".
int give_the_folders_access(int file, const struct stat& created, const struct stat& folder) {
  bool folders_group = created.st_gid == folder.st_gid;
  if (!folders_group) folders_group = ::fchown(file, static_cast<uid_t>(-1), folder.st_gid) == 0;
  mode_t mode = S_IRUSR | S_IWUSR;
  if (folders_group && (folder.st_mode & S_IXGRP)) mode |= S_IRGRP;
  if ((folder.st_mode & S_IXOTH) || folder.st_uid != created.st_uid) mode |= S_IROTH;
  return ::fchmod(file, mode);
}

void remove_if_inode(const std::filesystem::path& path, dev_t device, ino_t inode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (info.st_dev != device || info.st_ino != inode) return;
  ::unlink(path.c_str());
}

}  // namespace

common::Result<CopiedFile> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const std::function<bool(int fd)>& on_created) {
  // Only a regular file is copied: a FIFO at the source would hold the run until someone
  // writes into it, a device may never end.
  FileDescriptor source(open_regular_file(from.string(), O_RDONLY));
  if (source.get() < 0) return common::fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return common::fail(os_error_text(errno));

  // The folder is held open so that its access, read below, is that of the folder the file
  // is made in. O_PATH: the user may be allowed to write there without listing it.
  std::filesystem::path folder_path = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  FileDescriptor folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return common::fail(os_error_text(errno));
  struct stat folder_info {};
  if (::fstat(folder.get(), &folder_info) != 0) return common::fail(os_error_text(errno));

  // Created here and nowhere else: a file or a link planted under this name (in a folder
  // other people can write into) is refused rather than written through. Private until its
  // access is set, before any byte is in it.
  FileDescriptor target(::openat(folder.get(), to.filename().c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (target.get() < 0) return common::fail(os_error_text(errno));
  struct stat target_info {};
  if (::fstat(target.get(), &target_info) != 0) {
    int error = errno;
    ::unlinkat(folder.get(), to.filename().c_str(), 0);
    return common::fail(os_error_text(error));
  }
  const dev_t device = target_info.st_dev;
  const ino_t inode = target_info.st_ino;
  if (on_created && !on_created(target.get())) return common::fail(os_error_text(EEXIST));
  auto fail_and_remove = [&](int error) -> common::Result<CopiedFile> {
    remove_if_inode(to, device, inode);
    return common::fail(os_error_text(error));
  };
  if (give_the_folders_access(target.get(), target_info, folder_info) != 0) return fail_and_remove(errno);

  auto copied = copy_contents(source.get(), target.get());
  if (!copied) {
    remove_if_inode(to, device, inode);
    return common::fail(copied.error());
  }
  if (::fstat(target.get(), &target_info) != 0) return fail_and_remove(errno);
  if (target.close_now() != 0) return fail_and_remove(errno);
  return CopiedFile{*copied, FileIdentity{device, inode, target_info.st_size, target_info.st_mtim}};
}

bool is_same_file(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_dev == identity.device && info.st_ino == identity.inode &&
         info.st_size == identity.size && info.st_mtim.tv_sec == identity.modified.tv_sec &&
         info.st_mtim.tv_nsec == identity.modified.tv_nsec;
}

void remove_file_if_same(const std::filesystem::path& path, const FileIdentity& identity) {
  if (is_same_file(path, identity)) ::unlink(path.c_str());
}

bool others_can_replace_files_in(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && (info.st_mode & S_IWOTH) && !(info.st_mode & S_ISVTX);
}

}  // namespace platform
