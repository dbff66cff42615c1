// Copying a file inside the kernel (no user-space buffer) into a file of its own.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.h"
#include "platform/system/file_descriptor.h"

namespace platform {

// Which file a path named when it was made, and that file as it was written: a later check
// or clean-up takes only that very file for it. The change time moves with every write,
// rename, link and change of access, and nobody can set it back.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

struct CopiedFile {
  std::uint64_t bytes = 0;
  FileIdentity identity;
  // The new file, still open (for writing): while it is held, no other file can take its
  // device and inode, so they keep naming this one.
  FileDescriptor file;
};

// Copies `from` (a regular file, after links) to `to`, which must not exist yet (a file or a
// link already there is an error, never written through). The copy is readable by those the
// folder lets through, whatever the umask (create_file_for_folder_readers). A copy that fails
// part-way removes what it wrote. Returns the bytes copied, or the system's error text ("...
// (os error N)"). `on_created`, when given, gets the new file's descriptor before any byte is
// in it; when it answers false, the copy stops and leaves whatever `to` names alone.
common::Result<CopiedFile> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const std::function<bool(int fd)>& on_created = {});

// What `path` (a link is not followed) names now, against the file `identity` describes.
enum class FileState {
  Unchanged,  // that file, as it was written
  Changed,    // that file, changed since (written, renamed, linked, access changed)
  Replaced,   // another file, a link or a folder
  Gone,       // nothing
};
FileState file_state(const std::filesystem::path& path, const FileIdentity& identity);

// Deletes `path` when it still names the file `identity` describes, changed or not; anything
// else is left alone. Exact only while that file is held open (CopiedFile::file).
void remove_file_if_ours(const std::filesystem::path& path, const FileIdentity& identity);

// True when other users may rename or replace the files of `folder`: it, or a folder above it
// (which could be renamed away with it), is writable by others and has no sticky bit.
bool others_can_replace_files_in(const std::filesystem::path& folder);

}  // namespace platform
