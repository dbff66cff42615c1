// Copying a file inside the kernel (no user-space buffer) into a file of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace platform {

// Which file a path named when it was made: a later clean-up removes only that file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

struct CopiedFile {
  std::uint64_t bytes = 0;
  FileIdentity identity;
};

// Copies `from` to `to`, which must not exist yet (a file or a link already there is an
// error, never written through). A copy that fails part-way removes what it wrote. Returns
// the bytes copied, or the system's error text ("... (os error N)").
common::Result<CopiedFile> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes `path` when it still names the file `identity` describes; anything else is left alone.
void remove_file_if_same(const std::filesystem::path& path, const FileIdentity& identity);

}  // namespace platform
