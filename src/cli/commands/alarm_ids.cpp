#include "cli/commands/alarm_ids.h"

#include <algorithm>
#include <cstdint>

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
  // Each alarm's bits beside its place, sorted: alarms that share bits stand together in file
  // order, and each is numbered after the one before it. One sort of integers, however many.
  std::vector<std::uint32_t> bits(alarms.size());
  std::vector<std::uint64_t> placed(alarms.size());
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    bits[i] = base_bits(alarms[i]);
    placed[i] = (std::uint64_t{bits[i]} << 32) | i;
  }
  std::sort(placed.begin(), placed.end());
  std::vector<int> repeat(alarms.size(), 1);
  for (std::size_t k = 1; k < placed.size(); ++k) {
    if ((placed[k] >> 32) != (placed[k - 1] >> 32)) continue;
    repeat[placed[k] & 0xFFFFFFFFu] = repeat[placed[k - 1] & 0xFFFFFFFFu] + 1;
  }
  std::vector<std::string> ids;
  ids.reserve(alarms.size());
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    std::string id = six_hex_digits(bits[i]);
    if (repeat[i] > 1) id += fmt::format("-{}", repeat[i]);
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace lark
