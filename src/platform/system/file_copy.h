// Copying a file inside the kernel (no user-space buffer) into a file of its own.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "platform/system/run_files.h"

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
  // The new file, held (locked, registered, recorded) until the run removes it: while it is held,
  // no other file can take its device and inode, so they keep naming this one.
  HeldRunFile held;
};

struct CopyFailure {
  std::string text;        // the system's error text ("... (os error N)")
  bool name_lost = false;  // the name was taken, or lost before the copy was held: a fresh one may do
};

// Copies `from` (a regular file, after links) into a new run file at `to` (create_run_file: a
// file or a link already there is refused, never written through), which is opened to those
// whom its folder lets through (open_to_folder_readers) only once it is held, and before any
// byte is in it. A copy that fails part-way removes what it wrote.
common::Result<CopiedFile, CopyFailure> copy_to_new_run_file(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// What `path` (a link is not followed) names now, against the file `identity` describes.
enum class FileState {
  Unchanged,  // that file, as it was written
  Changed,    // that file, changed since (written, renamed, linked, access changed)
  Replaced,   // another file, a link or a folder
  Gone,       // nothing
};
FileState file_state(const std::filesystem::path& path, const FileIdentity& identity);

// True when other users may rename or replace the files of `folder`: it, or a folder above it
// (which could be renamed away with it), is writable by others and has no sticky bit.
bool others_can_replace_files_in(const std::filesystem::path& folder);

}  // namespace platform
