#include "cli/commands/alarm_ids.h"

#include <cstdint>
#include <map>

#include <fmt/format.h>

namespace lark {
namespace {

// FNV-1a, 64 bits: stable across builds and platforms, which std::hash is not.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string base_id(const AlarmEntry& alarm) {
  const std::uint64_t hash = fnv1a(fmt::format("{}\n{}", alarm.epoch, alarm.message));
  return fmt::format("{:06x}", static_cast<std::uint32_t>(hash >> 40));
}

}  // namespace

std::vector<std::string> alarm_ids(const std::vector<AlarmEntry>& alarms) {
  std::map<std::string, int> seen;
  std::vector<std::string> ids;
  ids.reserve(alarms.size());
  for (const AlarmEntry& alarm : alarms) {
    std::string id = base_id(alarm);
    const int n = ++seen[id];
    if (n > 1) id += fmt::format("-{}", n);
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace lark
