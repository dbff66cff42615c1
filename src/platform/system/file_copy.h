// Copying a file inside the kernel (no user-space buffer) into a file of its own.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.h"

namespace platform {

// Which file a path named when it was made, and that file as it was written: a later check
// or clean-up takes only that very file for it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

struct CopiedFile {
  std::uint64_t bytes = 0;
  FileIdentity identity;
};

// Copies `from` to `to`, which must not exist yet (a file or a link already there is an
// error, never written through). The copy takes the folder's group where it can and is
// readable by those the folder lets through, whatever the umask. A copy that fails part-way
// removes what it wrote. Returns the bytes copied, or the system's error text ("... (os
// error N)"). `on_created`, when given, gets the new file's descriptor before any byte is in
// it; when it answers false, the copy stops and leaves whatever `to` names alone.
common::Result<CopiedFile> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const std::function<bool(int fd)>& on_created = {});

// True when `path` (a link is not followed) still names the file `identity` describes,
// unchanged since it was written.
bool is_same_file(const std::filesystem::path& path, const FileIdentity& identity);

// Deletes `path` when it still names the file `identity` describes; anything else is left alone.
void remove_file_if_same(const std::filesystem::path& path, const FileIdentity& identity);

// True when any user may rename or replace the files of `folder`: it is writable by others
// and has no sticky bit.
bool others_can_replace_files_in(const std::filesystem::path& folder);

}  // namespace platform
