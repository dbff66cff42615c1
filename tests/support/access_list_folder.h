// A folder whose file system applies access lists, for tests that give folders to other
// accounts through them: a tmpfs mounted for the test where root may mount one, as some
// machines' root file system keeps the lists without applying them.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "zip_fixture.h"

namespace restore_test {

class AccessListFolder {
 public:
  AccessListFolder() {
    mounted_ = ::mount("orv-access-lists", temp_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711") == 0;
    // Unmounted, it stays a folder of the temporary folder's file system; others pass through.
    if (!mounted_) ::chmod(temp_.path().c_str(), 0711);
  }
  ~AccessListFolder() {
    if (mounted_) ::umount2(temp_.path().c_str(), MNT_DETACH);
  }
  AccessListFolder(const AccessListFolder&) = delete;
  AccessListFolder& operator=(const AccessListFolder&) = delete;

  const std::filesystem::path& path() const { return temp_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return temp_ / name; }
  // Where the lists may be stored without being applied: a test's set-up check names this.
  std::string where() const { return mounted_ ? "a tmpfs of the test" : path().string() + " (no tmpfs mounted)"; }

 private:
  TempFolder temp_;
  bool mounted_ = false;
};

}  // namespace restore_test
