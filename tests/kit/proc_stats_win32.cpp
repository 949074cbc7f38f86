// Windows: the process's own counters. CPU time comes from the system's process list, not
// GetProcessTimes, which under wine answers with the caller's own times whatever process it is
// asked about. It moves in clock ticks, so only the coarse figure is given, and no thread
// list: a thread snapshot
// costs every process of the session CPU time under wine (about 3 ms each), which would show
// up in the very figure being measured. Write counters are given only where the
// system keeps them: wine answers GetProcessIoCounters with zeros whatever was written, and a
// zero there would claim a quiet disk that nobody measured. There is no cheap counterpart to
// inotify for files that live a few milliseconds, so no folder watch.
#include <windows.h>
#include <winternl.h>
#include <psapi.h>

#include <algorithm>
#include <vector>

#include "kit/proc_stats.h"

namespace lark::platform {
namespace {

// The head of each record of the system's process list (SystemProcessInformation), as far as
// the times; records follow each other at NextEntryOffset.
struct ProcessRecordHead {
  ULONG next_entry_offset;
  ULONG thread_count;
  LARGE_INTEGER working_set_private, fault_and_thread_counts, cycle_time, create_time;
  LARGE_INTEGER user_time, kernel_time;  // 100 ns units
  UNICODE_STRING image_name;
  LONG base_priority;
  HANDLE process_id;
};

void read_cpu(std::uint32_t pid, ProcessStats& stats) {
  constexpr auto kSystemProcessInformation = static_cast<SYSTEM_INFORMATION_CLASS>(5);
  std::vector<char> list(1 << 20);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status =
        NtQuerySystemInformation(kSystemProcessInformation, list.data(), static_cast<ULONG>(list.size()), &needed);
    if (status == static_cast<NTSTATUS>(0xC0000004L)) {  // the list is longer than the buffer
      list.resize(std::max<std::size_t>(needed, list.size()) * 2);
      continue;
    }
    if (status != 0) return;
    for (std::size_t at = 0; at + sizeof(ProcessRecordHead) <= list.size();) {
      const auto* record = reinterpret_cast<const ProcessRecordHead*>(list.data() + at);
      if (static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(record->process_id)) == pid) {
        stats.cpu_ns_coarse = static_cast<std::uint64_t>(record->user_time.QuadPart + record->kernel_time.QuadPart) * 100;
        return;
      }
      if (record->next_entry_offset == 0) return;
      at += record->next_entry_offset;
    }
    return;
  }
}

void read_memory(HANDLE process, ProcessStats& stats) {
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (!GetProcessMemoryInfo(process, &memory, sizeof memory)) return;
  stats.resident_bytes = memory.WorkingSetSize;
  stats.peak_resident_bytes = memory.PeakWorkingSetSize;
}

void read_writes(HANDLE process, ProcessStats& stats) {
  IO_COUNTERS io{};
  if (!GetProcessIoCounters(process, &io)) return;
  // A running process has always made some calls (its own start-up did): all zeros means the
  // system does not count them.
  if (io.ReadOperationCount + io.WriteOperationCount + io.OtherOperationCount == 0) return;
  stats.write_call_bytes = io.WriteTransferCount;
  stats.write_calls = io.WriteOperationCount;
}

}  // namespace

ProcessStats read_process_stats(std::uint32_t pid) {
  ProcessStats stats;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return stats;
  read_cpu(pid, stats);
  read_memory(process, stats);
  read_writes(process, stats);
  CloseHandle(process);
  return stats;
}

std::unique_ptr<FolderWatch> watch_folders(const std::vector<std::filesystem::path>&) { return nullptr; }

}  // namespace lark::platform
