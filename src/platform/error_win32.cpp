#include <windows.h>

#include "platform/error.h"
#include "platform/win32_text.h"

namespace lark::platform {

std::string last_error_text() { return win32::error_text(GetLastError()); }

}  // namespace lark::platform
