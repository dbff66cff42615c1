// Whether a name still stands for a file this process knows by its device and inode: a name in
// a folder others can write into may have been given to another file since.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// True when `name`, looked up in the folder `folder_fd` (AT_FDCWD: the working folder; a link
// is not followed), names the file `device`/`inode`. `seen`, when given, gets what it names.
// Async-signal-safe.
bool names_file(int folder_fd, const char* name, dev_t device, ino_t inode, struct stat* seen = nullptr);
inline bool names_file(const char* path, dev_t device, ino_t inode, struct stat* seen = nullptr) {
  return names_file(AT_FDCWD, path, device, inode, seen);
}

}  // namespace platform
