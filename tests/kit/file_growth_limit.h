#pragma once
// Makes every file write of this process fail, as on a full disk, for the object's lifetime:
// files can still be opened, created empty and read, but no byte can be added to any of them.
// POSIX builds use the file-size limit (with its signal ignored, so writes fail with an error
// instead of ending the process); Windows has no such limit and the object does nothing.
// Affects every thread of the process: use it only while no other thread writes files.
namespace lark::platform {

class FileGrowthLimit {
 public:
  FileGrowthLimit();
  ~FileGrowthLimit();
  FileGrowthLimit(const FileGrowthLimit&) = delete;
  FileGrowthLimit& operator=(const FileGrowthLimit&) = delete;

  // False where the limit could not be set (or the platform has none).
  bool active() const { return active_; }

 private:
  bool active_ = false;
  unsigned long long old_soft_ = 0;
  unsigned long long old_hard_ = 0;
  void (*old_handler_)(int) = nullptr;
};

}  // namespace lark::platform
