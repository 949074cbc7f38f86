#pragma once
// Small file operations shared by every store.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark {

// Whole-file replace: writes "<name>.tmp" beside the target, then renames it over the target,
// so readers see the old or the new content, never a mix. The rename replaces whatever entry
// the target is (a link or FIFO included) without following it; the file is private (0600). A target without a final component
// (or one that is not valid text) uses "epoch.tmp". No flush and no lock: one writer per
// target. On failure the first failing step's error is returned and the temporary may remain.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary path write_atomic uses for the target.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// The path as text with forward slashes and without the "//?/" extended-length prefix (the
// long form of a network path, "//?/UNC/server/share", becomes "//server/share"); invalid
// sequences become U+FFFD.
std::string slash_path_text(const std::filesystem::path& path);

// The platform's existence test: false when there is no entry or its status cannot be read.
bool path_exists(const std::filesystem::path& path);

// Creates the directory with all missing parents, private to the user (0700 on POSIX); an
// existing directory is success and is made private too, unless it is reached through a link.
Status create_dirs(const std::filesystem::path& path);

}  // namespace lark
