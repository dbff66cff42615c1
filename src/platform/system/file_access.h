// Who may read the files and folders this program makes, whatever the user's umask says.
#pragma once

#include <filesystem>

namespace platform {

// Gives the open file (0600) or folder (0700) to its owner alone. `fd` may be an O_PATH
// descriptor, as a folder that the umask left unreadable to its owner can only be opened so.
// 0, or -1 with errno.
int make_private(int fd);

// Opens `fd`, a new file this process made private inside the folder `folder_fd` (held open, so
// that its access is that of the folder the file is in), to those whom the folder lets through:
// the folder's group where the user may give it, the mode bits and the access list. 0, or -1
// with errno; on failure the file stays private.
int open_to_folder_readers(int fd, int folder_fd);

}  // namespace platform
