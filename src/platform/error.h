#pragma once
// Errors of the operating system as text, for every backend: one place per platform reads the
// system's description of an error code.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lark::platform {

// The system's description of an error code (an errno value on POSIX; a GetLastError() or
// WSAGetLastError() value on Windows), followed by " (os error <code>)".
std::string error_text(unsigned long code);

// error_text() of the calling thread's last error (errno, or GetLastError()).
std::string last_error_text();

// "<what>: <error_text(code)>", for calls that return their error code.
Error os_error(std::string_view what, unsigned long code);
// "<what>: <last_error_text()>". The last error is read before anything else is done.
Error os_error(std::string_view what);
// "<what> <path as UTF-8, invalid sequences replaced>: <last_error_text()>".
Error os_error(std::string_view what, const std::filesystem::path& path);

}  // namespace lark::platform
