#pragma once
// Lowers this process's limit on open descriptors while the object lives, so that a child
// started meanwhile inherits it: for tests of a program that runs out of descriptors. Where
// the platform has no such limit (Windows) it does nothing and says so.
namespace lark::platform {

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
