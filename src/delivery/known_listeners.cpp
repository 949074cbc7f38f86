#include "delivery/known_listeners.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace lark {
namespace {

// A process delivers to a handful of agents; the oldest entry gives way beyond this.
constexpr std::size_t kMostKnown = 64;

struct Entry {
  std::filesystem::path aviary;
  std::string agent_id;
  KnownListener listener;
};

class Known {
 public:
  std::optional<KnownListener> find(const std::filesystem::path& aviary, std::string_view agent_id) {
    std::lock_guard lock(mutex_);
    const auto it = locate(aviary, agent_id);
    if (it == entries_.end()) return std::nullopt;
    return it->listener;
  }

  void remember(const std::filesystem::path& aviary, std::string_view agent_id, const KnownListener& listener) {
    std::lock_guard lock(mutex_);
    if (const auto it = locate(aviary, agent_id); it != entries_.end()) entries_.erase(it);
    if (entries_.size() >= kMostKnown) entries_.erase(entries_.begin());
    entries_.push_back(Entry{aviary, std::string(agent_id), listener});
  }

  void forget(const std::filesystem::path& aviary, std::string_view agent_id) {
    std::lock_guard lock(mutex_);
    if (const auto it = locate(aviary, agent_id); it != entries_.end()) entries_.erase(it);
  }

 private:
  std::vector<Entry>::iterator locate(const std::filesystem::path& aviary, std::string_view agent_id) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.agent_id == agent_id && e.aviary == aviary; });
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

Known& known() {
  static Known* table = new Known;  // lives as long as the process: senders may run at its exit
  return *table;
}

}  // namespace

std::optional<KnownListener> known_listener(const std::filesystem::path& aviary, std::string_view agent_id) {
  return known().find(aviary, agent_id);
}

void remember_listener(const std::filesystem::path& aviary, std::string_view agent_id, const KnownListener& listener) {
  known().remember(aviary, agent_id, listener);
}

void forget_listener(const std::filesystem::path& aviary, std::string_view agent_id) {
  known().forget(aviary, agent_id);
}

}  // namespace lark
