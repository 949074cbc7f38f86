#include "platform/open_file_limit.h"

namespace lark::platform {

// Winsock sockets are kernel handles, limited only by memory.
std::optional<std::uint64_t> open_file_limit() { return std::nullopt; }
std::optional<std::uint64_t> raise_open_file_limit() { return std::nullopt; }

}  // namespace lark::platform
