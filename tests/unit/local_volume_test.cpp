#include "platform/local_volume.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace lark {
namespace {

// The file system types whose notices a listener trusts, and some it must not.
TEST(LocalVolume, LinuxTypesOfLocalDisksAreTrustedAndOthersNot) {
  struct Case {
    const char* name;
    std::uint64_t f_type;
    bool local;
  };
  const Case cases[] = {
      {"ext4", 0xEF53, true},        {"xfs", 0x58465342, true},      {"btrfs", 0x9123683E, true},
      {"tmpfs", 0x01021994, true},   {"overlay", 0x794C7630, true},  {"zfs", 0x2FC12FC1, true},
      {"nfs", 0x6969, false},        {"smb2", 0xFE534D42, false},    {"cifs", 0xFF534D42, false},
      {"fuse", 0x65735546, false},   {"9p", 0x01021997, false},      {"ceph", 0x00C36400, false},
      {"unknown zero", 0, false},    {"unknown high bits", 0x1'0000'EF53, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::is_local_linux_fs_type(c.f_type), c.local);
  }
}

// The tests' own temporary folder is on this machine's disk; on Linux a folder that cannot be
// asked about is not trusted (Windows answers for the volume a missing path would be on).
TEST(LocalVolume, TheTemporaryFolderIsLocalAndAMissingOneIsNotOnLinux) {
  testing::TempDir dir;
  EXPECT_TRUE(platform::on_local_volume(dir.path()));
  if (!testing::on_windows()) {
    EXPECT_FALSE(platform::on_local_volume(dir.path() / "not-there"));
  }
}

}  // namespace
}  // namespace lark
