#include "platform/system/file_access.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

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

// Who a folder's access list lets through (its search permission, after the mask), entry by
// entry, so that a file in it can give read access to the same accounts in the same classes.
struct FolderAdmits {
  bool owning_group = false;
  bool others = false;
  std::map<uid_t, bool> users;
  std::map<gid_t, bool> groups;
};

struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

Acl access_list(int fd) {
  Acl list(acl_get_fd(fd));
  if (!list && errno == EBADF) {
    // An O_PATH descriptor takes no xattr calls; its /proc name reaches the same folder.
    list.reset(acl_get_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_ACCESS));
  }
  return list;
}

// nullopt with errno 0 for a folder whose mode bits say it all (no entries beyond them, or a
// file system without access lists); nullopt with errno for a failure.
std::optional<FolderAdmits> folder_admits(int folder_fd) {
  Acl list = access_list(folder_fd);
  if (!list) {
    if (errno == ENOTSUP) errno = 0;
    return std::nullopt;
  }
  const int beyond_mode = acl_equiv_mode(list.get(), nullptr);
  if (beyond_mode < 0) return std::nullopt;
  if (beyond_mode == 0) {
    errno = 0;
    return std::nullopt;
  }
  FolderAdmits admits;
  bool mask = true;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = acl_get_entry(list.get(), which, &entry);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) return std::nullopt;
    const int search = acl_get_perm(permissions, ACL_EXECUTE);
    if (search < 0) return std::nullopt;
    if (tag == ACL_GROUP_OBJ) admits.owning_group = search;
    if (tag == ACL_OTHER) admits.others = search;
    if (tag == ACL_MASK) mask = search;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) return std::nullopt;
      if (tag == ACL_USER) admits.users[*static_cast<const uid_t*>(qualifier)] = search;
      if (tag == ACL_GROUP) admits.groups[*static_cast<const gid_t*>(qualifier)] = search;
      acl_free(qualifier);
    }
  }
  // The mask bounds every entry but the owner's and the others'.
  admits.owning_group = admits.owning_group && mask;
  for (auto& [uid, admitted] : admits.users) admitted = admitted && mask;
  for (auto& [gid, admitted] : admits.groups) admitted = admitted && mask;
  return admits;
}

// The file's list mirrors the folder's, read for search: the kernel picks one class (the owner,
// else a named user, else the groups, else the others) for a file as for a folder, so each
// account falls into the same entries on both, the folder's owner aside (a named user of the
// file, if someone else), and a named entry that keeps someone out of the folder keeps them out
// of the file, where the others' entry might let them in. When the file could not take the
// folder's group, the folder's group becomes a named one, and the file's own group stands for
// what its members get from the folder: their named entry, else the others'.
Acl readers_list(const struct stat& file, const struct stat& folder, const FolderAdmits& admits) {
  std::map<uid_t, bool> users;
  for (const auto& [uid, admitted] : admits.users) {
    if (uid != file.st_uid && uid != folder.st_uid) users[uid] = admitted;
  }
  if (folder.st_uid != file.st_uid) users[folder.st_uid] = true;
  std::map<gid_t, bool> groups = admits.groups;
  bool owning_group = admits.owning_group;
  if (file.st_gid != folder.st_gid) {
    groups[folder.st_gid] = groups[folder.st_gid] || admits.owning_group;
    const auto named = groups.find(file.st_gid);
    owning_group = named != groups.end() ? named->second : admits.others;
  }

  acl_t list = acl_init(static_cast<int>(4 + users.size() + groups.size()));
  if (list == nullptr) return nullptr;
  auto add = [&list](acl_tag_t tag, const void* qualifier, bool read, bool write) {
    acl_entry_t entry;
    acl_permset_t permissions;
    return acl_create_entry(&list, &entry) == 0 && acl_set_tag_type(entry, tag) == 0 &&
           (qualifier == nullptr || acl_set_qualifier(entry, qualifier) == 0) &&
           acl_get_permset(entry, &permissions) == 0 && acl_clear_perms(permissions) == 0 &&
           (!read || acl_add_perm(permissions, ACL_READ) == 0) &&
           (!write || acl_add_perm(permissions, ACL_WRITE) == 0) && acl_set_permset(entry, permissions) == 0;
  };
  bool made = add(ACL_USER_OBJ, nullptr, true, true) && add(ACL_GROUP_OBJ, nullptr, owning_group, false) &&
              add(ACL_OTHER, nullptr, admits.others, false);
  for (const auto& [uid, admitted] : users) made = made && add(ACL_USER, &uid, admitted, false);
  for (const auto& [gid, admitted] : groups) made = made && add(ACL_GROUP, &gid, admitted, false);
  // Read at most, and the list applied: with a mask that grants nothing, Linux would not look
  // at the entries that keep someone out.
  made = made && add(ACL_MASK, nullptr, true, false);
  Acl owned(list);
  if (!made) return nullptr;
  return owned;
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
  // Linux looks at a folder's list only while its mask (the group bits) grants something;
  // otherwise the mode bits alone decide, as for a folder without one.
  std::optional<FolderAdmits> admits;
  errno = 0;
  if (folder_info.st_mode & S_IRWXG) admits = folder_admits(folder_fd);
  if (admits) {
    const Acl list = readers_list(info, folder_info, *admits);
    if (!list) return -1;
    if (acl_set_fd(fd, list.get()) == 0) return 0;
    if (errno != ENOTSUP) return -1;
  } else if (errno != 0) {
    return -1;
  }
  return ::fchmod(fd, folder_readers_mode(info, folder_info));
}

}  // namespace platform
