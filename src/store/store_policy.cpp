/*
 * Keeps the process-wide store policy in one atomic, seeded from the platform on first use.
 */
#include "store/store_policy.h"

#include <atomic>

#include "platform/fs.h"

namespace lark {
namespace {

std::atomic<StorePolicy>& chosen() {
  static std::atomic<StorePolicy> policy{platform_store_policy()};
  return policy;
}

}  // namespace

StorePolicy platform_store_policy() {
  return platform::open_files_block_removal() ? StorePolicy::open_per_call : StorePolicy::keep_connections;
}

// Relaxed order is enough because the value stands alone and publishes no other data.
StorePolicy store_policy() { return chosen().load(std::memory_order_relaxed); }

void choose_store_policy(StorePolicy policy) { chosen().store(policy, std::memory_order_relaxed); }

}  // namespace lark
