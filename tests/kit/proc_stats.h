#pragma once
// What can be seen of another process from outside while it runs, and of the file activity in
// folders it works in, for the benchmark that measures an idle listener. Every reading is
// optional: a platform, kernel or permission that cannot give one gives nothing, and callers
// report the figure as unavailable. Thread-safe; the watch is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lark::platform {

struct ProcessStats {
  // CPU time (user + system) summed over the threads alive now, in nanoseconds at the
  // scheduler's resolution. Threads that have already ended are not in it: compare
  // thread_ids between two readings before trusting a difference.
  std::optional<std::uint64_t> cpu_ns;
  // CPU time of the whole process including ended threads, at clock-tick resolution.
  std::optional<std::uint64_t> cpu_ns_coarse;
  std::vector<std::uint32_t> thread_ids;  // ascending; given with cpu_ns
  std::optional<std::uint64_t> resident_bytes;       // resident set now
  std::optional<std::uint64_t> peak_resident_bytes;  // largest resident set so far
  std::optional<std::uint64_t> write_call_bytes;     // bytes handed to write calls (files, pipes)
  std::optional<std::uint64_t> write_calls;          // number of write calls
  std::optional<std::uint64_t> storage_write_bytes;  // bytes the process caused to go to storage
};

// Readings of the process with this id; every field is nothing when it cannot be read.
ProcessStats read_process_stats(std::uint32_t pid);

enum class FileActivityKind { Created, Removed, Changed };

struct FileActivity {
  std::size_t folder = 0;  // index into the folders given to watch_folders
  std::string name;        // entry name inside that folder, UTF-8
  FileActivityKind kind = FileActivityKind::Changed;
};

// Notices entries created (also renamed in), removed (also renamed away) and changed (written
// or touched) directly inside a set of folders, however briefly a file lived.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Everything noticed since the last call, in order; never waits.
  virtual std::vector<FileActivity> take() = 0;
  // True once the system dropped notices because too many were waiting.
  virtual bool overflowed() const = 0;
};

// A watch on these folders, or nothing where the platform has no such notices or a folder
// cannot be watched.
std::unique_ptr<FolderWatch> watch_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace lark::platform
