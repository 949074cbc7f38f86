/*
 * Remembers, for the whole process, what is known of each agent's listener and a connection left
 * open to it, in two tables keyed by aviary path and agent id. The free functions at the end
 * forward to one shared object, whose single mutex guards both tables. A connection is moved out
 * to the caller that takes it, so two threads never write into the same one, and it must be handed
 * in again to be reused. Remembering a listener leaves its kept connection alone; forgetting it
 * drops both.
 */
#include "delivery/known_listeners.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace lark {
namespace {

// A process delivers to a handful of agents; the oldest entry gives way beyond this.
constexpr std::size_t kMostKnown = 64;

struct Entry {
  std::filesystem::path aviary;
  std::string agent_id;
  KnownListener listener;
};

using Clock = std::chrono::steady_clock;

struct KeptConnection {
  std::filesystem::path aviary;
  std::string agent_id;
  platform::Socket socket;
  Clock::time_point used_at;
  std::uint32_t pid = 0;  // of the process that kept it: a forked child must not write into it too
};

class Known {
 public:
  // Returns a copy, since a reference into the vector could dangle once the lock is released.
  std::optional<KnownListener> find(const std::filesystem::path& aviary, std::string_view agent_id) {
    std::lock_guard lock(mutex_);
    const auto it = locate(aviary, agent_id);
    if (it == entries_.end()) return std::nullopt;
    return it->listener;
  }

  void remember(const std::filesystem::path& aviary, std::string_view agent_id, const KnownListener& listener) {
    std::lock_guard lock(mutex_);
    // Erasing before appending keeps one entry per key and the oldest at the front. With 64
    // entries, remembering a known agent again goes to 63 and back, evicting nobody; a new agent
    // pushes out the front one. Lookups do not renew an entry's place.
    if (const auto it = locate(aviary, agent_id); it != entries_.end()) entries_.erase(it);
    if (entries_.size() >= kMostKnown) entries_.erase(entries_.begin());
    entries_.push_back(Entry{aviary, std::string(agent_id), listener});
  }

  void forget(const std::filesystem::path& aviary, std::string_view agent_id) {
    std::lock_guard lock(mutex_);
    if (const auto it = locate(aviary, agent_id); it != entries_.end()) entries_.erase(it);
    if (const auto it = locate_kept(aviary, agent_id); it != kept_.end()) kept_.erase(it);
  }

  std::optional<platform::Socket> take_kept(const std::filesystem::path& aviary, std::string_view agent_id) {
    std::lock_guard lock(mutex_);
    const auto it = locate_kept(aviary, agent_id);
    if (it == kept_.end()) return std::nullopt;
    // Leaves the table before the checks below, so a connection that fails one is dropped, not
    // found again by the next call.
    KeptConnection kept = std::move(*it);
    kept_.erase(it);
    // Closing our copy of a forked parent's descriptor leaves the parent's open.
    if (kept.pid != platform::current_pid()) return std::nullopt;
    // The listener drops a connection that stays idle too long, so an old one may be dead. An age
    // equal to the limit already counts as too old.
    if (Clock::now() - kept.used_at >= kept_connection_reuse) return std::nullopt;
    return std::move(kept.socket);
  }

  void keep(const std::filesystem::path& aviary, std::string_view agent_id, platform::Socket socket) {
    std::lock_guard lock(mutex_);
    if (const auto it = locate_kept(aviary, agent_id); it != kept_.end()) kept_.erase(it);
    if (kept_.size() >= kMostKnown) kept_.erase(kept_.begin());
    kept_.push_back(KeptConnection{aviary, std::string(agent_id), std::move(socket), Clock::now(), platform::current_pid()});
  }

 private:
  // The caller must hold mutex_, and the iterator is good only until kept_ next changes.
  std::vector<KeptConnection>::iterator locate_kept(const std::filesystem::path& aviary, std::string_view agent_id) {
    return std::find_if(kept_.begin(), kept_.end(),
                        [&](const KeptConnection& k) { return k.agent_id == agent_id && k.aviary == aviary; });
  }

  std::vector<Entry>::iterator locate(const std::filesystem::path& aviary, std::string_view agent_id) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.agent_id == agent_id && e.aviary == aviary; });
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<KeptConnection> kept_;
};

// The static is initialised once even when several threads make the first call together.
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

std::optional<platform::Socket> take_kept_connection(const std::filesystem::path& aviary, std::string_view agent_id) {
  return known().take_kept(aviary, agent_id);
}

void keep_connection(const std::filesystem::path& aviary, std::string_view agent_id, platform::Socket connection) {
  known().keep(aviary, agent_id, std::move(connection));
}

}  // namespace lark
