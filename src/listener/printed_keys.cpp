/*
 * Keeps a lookup set and an arrival-order queue in step; a repeated key keeps its place.
 */
#include "listener/printed_keys.h"

namespace lark {

void PrintedKeys::add(const std::string& key) {
  if (!keys_.insert(key).second) return;
  order_.push_back(key);
  if (order_.size() <= kMostPrintedKeys) return;
  keys_.erase(order_.front());
  order_.pop_front();
}

}  // namespace lark
