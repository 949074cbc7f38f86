/*
 * Fixtures that change the process's surroundings in their constructor and undo it in their
 * destructor, with helpers for paths, waiting and files. The environment belongs to the whole
 * process, so ScopedEnv objects for one name must end in reverse order, as nested scopes do, or
 * the wrong value stays behind. The file helpers and bin_dir throw on failure, so callers need no
 * check.
 */
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/clock.h"
#include "store/file_ops.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace lark::testing {

TempDir::TempDir(std::string_view label) {
  static std::atomic<unsigned> counter{0};
  // The pid keeps test programs that run side by side apart; the counter separates folders made by
  // one process even when the time repeats. With pid 42 the names look like lark-test-42-(time)-0,
  // then lark-test-42-(time)-1.
  path_ = std::filesystem::temp_directory_path() /
          platform::path_from_text(std::string(label) + "-" + std::to_string(platform::current_pid()) +
                                   "-" + std::to_string(epoch_nanos_or_zero()) + "-" +
                                   std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;  // a child still holding a file there must not fail the test
  // The error_code overload matters: an exception leaving a destructor would end the whole test
  // program.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::operator/(std::string_view name) const {
  return path_ / platform::path_from_text(name);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Must be read before the change below. No value here makes the destructor unset the variable
  // again.
  old_ = platform::env_text(name_);
  if (value) {
    platform::set_env(name_, *value);
  } else {
    platform::unset_env(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    platform::set_env(name_, *old_);
  } else {
    platform::unset_env(name_);
  }
}

TempHome::TempHome()
    : dir_("lark-home"), env_("VASK_HOME", platform::path_to_text_lossy(dir_.path() / "vask")) {}

std::filesystem::path bin_dir() {
  auto exe = platform::current_executable_path();
  if (!exe) throw std::runtime_error("cannot find the running test program");
  return exe->parent_path();
}

std::filesystem::path program_path(std::string_view name) {
  return bin_dir() / platform::path_from_text(std::string(name) + platform::executable_suffix());
}

// A run-time test of the suffix, so both branches of a caller are compiled on every platform.
bool on_windows() { return std::string_view(platform::executable_suffix()) == ".exe"; }

std::vector<StorePolicy> store_policies_here() {
  if (platform_store_policy() == StorePolicy::open_per_call) return {StorePolicy::open_per_call};
  return {StorePolicy::keep_connections, StorePolicy::open_per_call};
}

std::string store_policy_name(StorePolicy policy) {
  return policy == StorePolicy::keep_connections ? "keep_connections" : "open_per_call";
}

void sleep_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  // The clock is read only after a look, so a predicate that comes true late still counts. With a
  // limit of 50 ms and quick looks, these fall at about 0, 20, 40 and 60 ms, the last one past the
  // limit.
  for (const auto until = std::chrono::steady_clock::now() + limit;; sleep_briefly()) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

std::string read_text(const std::filesystem::path& path) {
  auto r = platform::read_file(path);
  if (!r) throw std::runtime_error(r.message());
  return std::move(r).value();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  if (Status s = platform::write_file(path, text); !s) throw std::runtime_error(s.message());
}

}  // namespace lark::testing
