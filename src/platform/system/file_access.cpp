#include "platform/system/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system/file_descriptor.h"
#include "platform/system/same_file.h"

namespace platform {
namespace {

// Who may read a new file of the folder. Only those whom the folder lets through (its search
// permission) reach the file at all, and the folder is the server's: so the file opens to the
// folder's own readers, never by the user's umask. Linux looks at one class only (owner, else
// group, else others): when the file could not take the folder's group, the folder's group
// members fall into the file's group or its others, and those outside the folder's group into
// them as well, so both classes follow what the folder admits. The folder's owner, when it is
// someone else (as a rule the server's account), reads the file as one of its others.
mode_t folder_readers_mode(const struct stat& file, const struct stat& folder) {
  const bool folders_group = file.st_gid == folder.st_gid;
  const bool admits_group = folder.st_mode & S_IXGRP;
  const bool admits_others = folder.st_mode & S_IXOTH;
  mode_t mode = S_IRUSR | S_IWUSR;
  if (admits_group || (!folders_group && admits_others)) mode |= S_IRGRP;
  if (admits_others || folder.st_uid != file.st_uid || (!folders_group && admits_group)) mode |= S_IROTH;
  return mode;
}

}  // namespace

int make_private(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -1;
  const mode_t mode = S_ISDIR(info.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR;
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  // An O_PATH descriptor takes no fchmod; its /proc name reaches the same file, not a path.
  return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

int open_to_folder_readers(int fd, int folder_fd) {
  struct stat folder_info {};
  struct stat info {};
  if (::fstat(folder_fd, &folder_info) != 0 || ::fstat(fd, &info) != 0) return -1;
  if (info.st_gid != folder_info.st_gid && ::fchown(fd, static_cast<uid_t>(-1), folder_info.st_gid) == 0) {
    info.st_gid = folder_info.st_gid;
  }
  return ::fchmod(fd, folder_readers_mode(info, folder_info));
}

int create_file_for_folder_readers(const std::filesystem::path& path) {
  // The folder is held open so that its access, read below, is that of the folder the file
  // is made in. O_PATH: the user may be allowed to write there without listing it.
  std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  FileDescriptor folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return -1;

  // Created here and nowhere else: a file or a link planted under this name (in a folder other
  // people can write into) is refused rather than written through. Private until its access
  // is set, before any byte is in it.
  const std::string name = path.filename().string();
  FileDescriptor file(
      ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (file.get() < 0) return -1;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || open_to_folder_readers(file.get(), folder.get()) != 0) {
    const int error = errno;
    // Only the file made here: someone may have put another one at the name meanwhile.
    if (info.st_ino != 0 && names_file(folder.get(), name.c_str(), info.st_dev, info.st_ino)) {
      ::unlinkat(folder.get(), name.c_str(), 0);
    }
    errno = error;
    return -1;
  }
  return file.take();
}

}  // namespace platform
