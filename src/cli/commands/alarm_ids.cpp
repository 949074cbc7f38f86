#include "cli/commands/alarm_ids.h"

#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

namespace lark {
namespace {

// FNV-1a, 64 bits: stable across builds and platforms, which std::hash is not.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The id's 24 bits: the top of the hash of "<epoch>\n<message>".
std::uint32_t base_bits(const AlarmEntry& alarm) {
  const fmt::format_int epoch(alarm.epoch);
  std::uint64_t hash = fnv1a(kFnvOffset, std::string_view(epoch.data(), epoch.size()));
  hash = fnv1a(hash, "\n");
  hash = fnv1a(hash, alarm.message);
  return static_cast<std::uint32_t>(hash >> 40);
}

std::string six_hex_digits(std::uint32_t bits) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text(6, '0');
  for (int i = 5; i >= 0; --i, bits >>= 4) text[static_cast<std::size_t>(i)] = kDigits[bits & 0xF];
  return text;
}

}  // namespace

std::vector<std::string> alarm_ids(const std::vector<AlarmEntry>& alarms) {
  // One bit per possible id marks those taken; only ids taken more than once are counted, so a
  // listing of many alarms costs one look per alarm.
  std::vector<std::uint64_t> taken((std::size_t{1} << 24) / 64, 0);
  std::unordered_map<std::uint32_t, int> repeats;
  std::vector<std::string> ids;
  ids.reserve(alarms.size());
  for (const AlarmEntry& alarm : alarms) {
    const std::uint32_t bits = base_bits(alarm);
    std::uint64_t& word = taken[bits / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bits % 64);
    std::string id = six_hex_digits(bits);
    if (word & mask) {
      const int n = ++repeats.try_emplace(bits, 1).first->second;
      id += fmt::format("-{}", n);
    }
    word |= mask;
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace lark
