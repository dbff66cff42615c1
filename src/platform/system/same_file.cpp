/*
 * Uses fstatat, without following a final link, to check whether a name in a folder still refers
 * to the given device and inode.
 */
#include "platform/system/same_file.h"

#include <fcntl.h>

namespace platform {

bool names_file(int folder_fd, const char* name, dev_t device, ino_t inode, struct stat* seen) {
  struct stat info {};
  struct stat& named = seen != nullptr ? *seen : info;
  return ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == device &&
         named.st_ino == inode;
}

}  // namespace platform
