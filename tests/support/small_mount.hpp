#pragma once

#include <sys/mount.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tolvane::testing {

// A tmpfs of `size` (for example "16k") mounted on a fresh folder: a disk that fills up, or,
// read-only, a folder that not even root can write to. Needs the right to mount (root);
// mounted() tells whether it worked. Unmounted on destruction.
class SmallMount {
 public:
  explicit SmallMount(const std::string& size, bool read_only = false) {
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
  }
  ~SmallMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace tolvane::testing
