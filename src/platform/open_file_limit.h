#pragma once
// The process's limit on open descriptors, which bounds how many connections a listener can
// hold at once. POSIX systems have one (RLIMIT_NOFILE), often a soft 1024 below a much higher
// hard limit; Windows has none for sockets.
#include <cstdint>
#include <optional>

namespace lark::platform {

// Raises the soft limit to the hard one where the system allows it, and gives the soft limit
// in force afterwards (the old one when raising failed). Nothing where there is no such limit.
// Children started later inherit the raised limit.
std::optional<std::uint64_t> raise_open_file_limit();

// The soft limit in force now; nothing where there is none.
std::optional<std::uint64_t> open_file_limit();

}  // namespace lark::platform
