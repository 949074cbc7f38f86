#include "platform/local_volume.h"

#include <algorithm>
#include <array>

namespace lark::platform {

bool is_local_linux_fs_type(std::uint64_t f_type) {
  // Kept to file systems whose every change goes through this kernel. A network or
  // user-space file system is left out even where it can notify: a change made on the
  // server or in the daemon's own store is not seen here.
  constexpr std::array<std::uint64_t, 14> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x794C7630,  // overlay
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // zfs
      0x858458F6,  // ramfs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x4244,      // hfs
      0x482B,      // hfs+
      0x4D44,      // vfat
      0x2011BAB0,  // exfat
  };
  return std::find(kLocal.begin(), kLocal.end(), f_type) != kLocal.end();
}

}  // namespace lark::platform
