// The parts of starting a process that are the same on every platform.
#include "platform/process_start.h"

namespace lark::platform {

std::string OutputPipe::read_to_end() {
  std::string text;
  char buffer[8192];
  while (const std::size_t n = read(buffer, sizeof buffer)) text.append(buffer, n);
  return text;
}

}  // namespace lark::platform
