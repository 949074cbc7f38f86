#pragma once
#include <string>

namespace lark::platform {

// The system's description of the calling thread's last error (errno, or GetLastError()).
std::string last_error_text();

}  // namespace lark::platform
