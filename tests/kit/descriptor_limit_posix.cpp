/*
 * Lowers the descriptor limit of this process for an object's lifetime, or that of a running
 * process through prlimit.
 */
#include "kit/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/types.h>

namespace lark::platform {

DescriptorLimit::DescriptorLimit(unsigned long long limit) {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return;
  old_soft_ = old.rlim_cur;
  old_hard_ = old.rlim_max;
  // Only the soft limit drops; with the hard limit kept, the destructor can raise the soft one
  // again without privileges.
  rlimit lowered{static_cast<rlim_t>(limit), old.rlim_max};
  active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (!active_) return;
  rlimit old{static_cast<rlim_t>(old_soft_), static_cast<rlim_t>(old_hard_)};
  (void)::setrlimit(RLIMIT_NOFILE, &old);
}

bool limit_descriptors_of(std::uint32_t pid, unsigned long long limit) {
  const rlimit lowered{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  return ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

}  // namespace lark::platform
