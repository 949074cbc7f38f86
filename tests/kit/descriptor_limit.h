#pragma once
// Lowers this process's limit on open descriptors while the object lives, so that a child
// started meanwhile inherits it: for tests of a program that runs out of descriptors. Where
// the platform has no such limit (Windows) it does nothing and says so.
#include <cstdint>

namespace lark::platform {

// Sets both the soft and the hard descriptor limit of a running process of this user. For a
// listener, which raises its soft limit to the hard one at start: lowered afterwards, it runs
// out for real. False where it could not be set (or the platform has no such limit).
bool limit_descriptors_of(std::uint32_t pid, unsigned long long limit);

class DescriptorLimit {
 public:
  explicit DescriptorLimit(unsigned long long limit);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // False where the limit could not be set (or the platform has none).
  bool active() const { return active_; }

 private:
  bool active_ = false;
  unsigned long long old_soft_ = 0;
  unsigned long long old_hard_ = 0;
};

}  // namespace lark::platform
