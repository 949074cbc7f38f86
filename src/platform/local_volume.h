#pragma once
// Whether a folder's change notifications can be trusted to come: they do on a disk of this
// machine, and may not on a network share or a user-space file system, where another machine
// (or a daemon) changes files without the local kernel seeing each change. A caller that
// skips looking at files while their folder's watch stays silent asks this first.
// Thread-safe.
#include <cstdint>
#include <filesystem>

namespace lark::platform {

// True when the folder sits on a local volume (Linux: statfs's file system type is one of a
// list of local types; Windows: a fixed or RAM drive). False for anything else, a type not on
// the list and a folder that cannot be asked about included.
bool on_local_volume(const std::filesystem::path& folder);

// The Linux decision on its own: true for the file system magic numbers (statfs f_type) of
// local disk and memory file systems; NFS, SMB/CIFS, FUSE, 9p and every unknown type are false.
bool is_local_linux_fs_type(std::uint64_t f_type);

}  // namespace lark::platform
