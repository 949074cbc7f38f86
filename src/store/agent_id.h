#pragma once
// The one rule for agent ids. An id names files and folders on every platform (the perch, the
// pulse file, the psyche's perch), so it must be a single portable file-name component: no
// path separators, no "." or "..", no control characters, nothing Windows refuses in a file
// name (<>:"|?*, a trailing dot or space, device names such as CON or COM1, with or without
// an extension), valid UTF-8, and at most max_agent_id_bytes bytes. Thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark {

// Long enough for generated ids (a UUID and a prefix) and the "-psyche" / "-w<N>" children of
// them, short enough that a nested perch stays well inside Windows' classic path limit.
inline constexpr std::size_t max_agent_id_bytes = 128;

// Succeeds for a usable id. The error text names the id and the rule it breaks:
// "invalid agent id \"<id>\": <reason>", bytes that are not printable ASCII shown as \xNN.
Status check_agent_id(std::string_view id);

// check_agent_id for the path builders, which cannot return an error: an id that fails is the
// fatal error "Invalid agent id" with that text, so a bad id never becomes a path.
void require_agent_id(std::string_view id);

// The id as error texts show it: printable ASCII unchanged, other bytes as \xNN.
std::string printable_agent_id(std::string_view id);

}  // namespace lark
