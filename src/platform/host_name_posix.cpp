/*
 * Asks gethostname for the name and falls back when it fails or is empty.
 */
#include "platform/host_name.h"

#include <unistd.h>

namespace lark::platform {

std::string host_name() {
  char name[256] = {};
  // The last byte stays zero, so a name cut short still ends.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

}  // namespace lark::platform
