/*
 * Walks from a process up its chain of parent ids in a process table to find the host application.
 * Each step checks a link before following it and stops at the first parent whose name matches;
 * the first parent accepted is kept as the fallback answer. The outer function feeds the walk a
 * fresh snapshot, this process's id and the start-time lookup.
 */
#include "store/host_pid.h"

#include <string_view>
#include <unordered_set>

#include "store/process_age.h"

namespace lark {
namespace {

// ASCII folding is enough: no other character lowers to one of the letters of "claude".
bool starts_with_claude(std::string_view name) {
  constexpr std::string_view kPrefix = "claude";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> find_host_pid_in(
    const std::unordered_map<std::uint32_t, platform::ProcessEntry>& table, std::uint32_t self_pid,
    const StartTimeLookup& started_at) {
  auto start_of = [&](std::uint32_t pid) { return started_at ? started_at(pid) : std::nullopt; };
  std::optional<std::uint32_t> first_parent;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = self_pid;
  for (int step = 0; step < kHostSearchDepth; ++step) {
    // Process ids are reused, so a stale parent id can point back into the chain.
    if (!visited.insert(current).second) break;
    auto it = table.find(current);
    if (it == table.end()) break;
    const std::uint32_t parent = it->second.parent_pid;
    if (parent == 0) break;
    if (!may_be_parent(start_of(parent), start_of(current))) break;
    // Set only after the age check, so a stale direct parent yields nothing. With 40 under 30
    // ("bash") under 20 ("claude.exe") the walk returns 20; if no ancestor matches, it returns 30.
    if (!first_parent) first_parent = parent;
    auto p = table.find(parent);
    // A parent absent from the table cannot match by name, but it can still be the fallback.
    if (p != table.end() && starts_with_claude(p->second.exe_name)) return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<std::uint32_t> find_host_pid() {
  const auto table = platform::snapshot_processes();
  if (!table) return std::nullopt;
  return find_host_pid_in(*table, platform::current_pid(), platform::process_start_time_ns);
}

}  // namespace lark
