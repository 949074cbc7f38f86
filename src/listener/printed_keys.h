#pragma once
// The message keys of the queued messages a run printed lately. A sender that gave up waiting
// on its connection queued a copy under the frame's key; when the listener printed that copy
// first and reads the frame only afterwards (it was stopped, or busy, in between, and the
// connection was already its own, so the sender's reset did not take the frame back), the
// frame is a repeat and is not printed again. Keyed copies are rare (each is a sender that
// gave up), so the most recent kMostPrintedKeys are enough. Owned by the wait loop's thread.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace lark {

inline constexpr std::size_t kMostPrintedKeys = 4096;

class PrintedKeys {
 public:
  void add(const std::string& key);
  bool contains(const std::string& key) const { return keys_.count(key) > 0; }

 private:
  std::unordered_set<std::string> keys_;
  std::deque<std::string> order_;  // oldest first, to forget beyond kMostPrintedKeys
};

}  // namespace lark
