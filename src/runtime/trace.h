#pragma once
#include <string_view>

namespace lark {

// True when VASK_TRACE is set to valid text that is neither empty nor "0". Read afresh on
// every call, so tracing can be switched while the listener runs.
bool trace_enabled();

// Writes the line to standard error when trace_enabled(); the caller supplies the final LF.
void trace(std::string_view line);

}  // namespace lark
