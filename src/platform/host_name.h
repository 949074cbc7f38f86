#pragma once
// The machine's name as the system gives it, for telling other machines where an agent runs.
#include <string>

namespace lark::platform {

// The host name (gethostname / GetComputerNameExW DNS host name) as UTF-8; "unknown" when the
// system gives none.
std::string host_name();

}  // namespace lark::platform
