#pragma once
// Shared test fixtures: private temporary folders, scoped environment changes and the paths
// of the helper programs built beside the tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store_policy.h"

namespace lark::testing {

// A fresh folder below the system temporary directory, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "lark-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary vask home: VASK_HOME points into a TempDir for the object's lifetime.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "vask"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Folder of the running test program; the helper programs and lark live there too.
std::filesystem::path bin_dir();
// bin_dir()/name plus the platform's executable suffix.
std::filesystem::path program_path(std::string_view name);

// True in the Windows build (which these machines run under wine), for the few expectations
// that differ between the backends.
bool on_windows();

// Chooses the store policy (store/store_policy.h) and restores the platform's when the object
// goes away, for tests that run the same cases under each policy.
class ScopedStorePolicy {
 public:
  explicit ScopedStorePolicy(StorePolicy policy) { choose_store_policy(policy); }
  ~ScopedStorePolicy() { choose_store_policy(platform_store_policy()); }
  ScopedStorePolicy(const ScopedStorePolicy&) = delete;
  ScopedStorePolicy& operator=(const ScopedStorePolicy&) = delete;
};

// The store policies this platform can run, for INSTANTIATE_TEST_SUITE_P: both where open
// files can be removed, so that one platform tests both; only open_per_call where they cannot
// (a kept connection would keep the tests' files from being removed). And their names.
std::vector<StorePolicy> store_policies_here();
std::string store_policy_name(StorePolicy policy);

// Changes the working directory and restores it when the object goes away.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// The value of a result that must hold one; a failure ends the test with its message.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.message());
  return std::move(r).value();
}

// A short pause between two looks at something a child process is expected to do.
void sleep_briefly();

// Looks at the predicate, with a short pause between looks, until it holds or the limit has
// passed; true when it held. The predicate is always looked at at least once.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace lark::testing
