#include "kit/descriptor_limit.h"

namespace lark::platform {

// Windows has no per-process descriptor limit to lower; tests that need one skip there.
DescriptorLimit::DescriptorLimit(unsigned long long) {}
DescriptorLimit::~DescriptorLimit() = default;
bool limit_descriptors_of(std::uint32_t, unsigned long long) { return false; }

}  // namespace lark::platform
