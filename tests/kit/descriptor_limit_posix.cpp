#include "kit/descriptor_limit.h"

#include <sys/resource.h>

namespace lark::platform {

DescriptorLimit::DescriptorLimit(unsigned long long limit) {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return;
  old_soft_ = old.rlim_cur;
  old_hard_ = old.rlim_max;
  rlimit lowered{static_cast<rlim_t>(limit), old.rlim_max};
  active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (!active_) return;
  rlimit old{static_cast<rlim_t>(old_soft_), static_cast<rlim_t>(old_hard_)};
  (void)::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace lark::platform
