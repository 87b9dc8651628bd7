#pragma once

#include <sys/mount.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tolvane::testing {

// A tmpfs of `size` (for example "16k") mounted on a fresh folder, or on the existing folder
// `at`: a disk that fills up, or, read-only, a folder that not even root can write to. Needs
// the right to mount (root); mounted() tells whether it worked. Unmounted on destruction.
class SmallMount {
 public:
  explicit SmallMount(const std::string& size, bool read_only = false,
                      const std::optional<std::filesystem::path>& at = std::nullopt)
      : path_(at ? *at : dir_.path()) {
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
  }
  ~SmallMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace tolvane::testing
