#pragma once
// How the store uses its SQLite files between operations, chosen once for the process.
// Keeping a connection open saves an open and close (with the creation and deletion of the WAL
// side files) per operation and lets a watcher see exactly when another connection committed;
// but where an open file cannot be removed (Windows), a kept connection would keep the perch or
// the aviary from being deleted, so there every operation opens its own and closes it again.
namespace lark {

enum class StorePolicy {
  keep_connections,  // a connection stays open between operations
  open_per_call,     // every operation opens and closes; nothing stays open
};

// The platform's policy: open_per_call where open files block removal.
StorePolicy platform_store_policy();

// The process's policy: the platform's, unless choose_store_policy chose the other. Read by
// the registry's lookups and by every SpoolWatch made without a policy of its own.
StorePolicy store_policy();

// For tests that run the same cases under each policy on one platform. Not thread-safe
// against the store's operations: choose before making them.
void choose_store_policy(StorePolicy policy);

}  // namespace lark
