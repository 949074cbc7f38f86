/*
 * Claims, reads and takes over the lock file that keeps an agent to one listener. The agent-id
 * forms resolve the flat perch and pass on to the forms ending in _at, which work on an explicit
 * path. A claim lives in the returned FileLock, so the caller must keep that object while it
 * listens; reading the holder takes no lock.
 */
#include "store/listener_lock.h"

#include <charconv>
#include <string>

#include "store/aviary.h"
#include "store/file_ops.h"
#include "platform/fs.h"

namespace lark {

std::filesystem::path listener_lock_file(const std::filesystem::path& flat_perch) {
  return flat_perch / ".listener.lock";
}

std::filesystem::path listener_lock_path(std::string_view agent_id) {
  return listener_lock_file(flat_perch_dir(agent_id));
}

Result<std::optional<platform::FileLock>> try_claim_listener(std::string_view agent_id, std::uint32_t own_pid) {
  return try_claim_listener_at(listener_lock_path(agent_id), own_pid);
}

Result<std::optional<platform::FileLock>> try_claim_listener_at(const std::filesystem::path& lock_file,
                                                                std::uint32_t own_pid) {
  const std::filesystem::path perch = lock_file.parent_path();
  if (!path_exists(perch)) {
    if (Status s = create_dirs(perch); !s) return s.error();
  }
  auto lock = platform::FileLock::try_acquire(lock_file);
  if (!lock) return lock.error();
  // An empty optional means the lock is taken elsewhere, and it goes back to the caller as a
  // result, not as an error.
  if (*lock) {
    // Only a report depends on it: a lock file that cannot take the pid still locks.
    (void)(*lock)->write_content(std::to_string(own_pid));
  }
  return lock;
}

std::optional<std::uint32_t> listener_lock_holder(std::string_view agent_id) {
  return listener_lock_holder_at(listener_lock_path(agent_id));
}

std::optional<std::uint32_t> listener_lock_holder_at(const std::filesystem::path& path) {
  if (!path_exists(path)) return std::nullopt;
  auto text = platform::read_file(path);
  // Ten characters hold the largest 32-bit pid, 4294967295; a longer text cannot be one.
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  // The digits must fill the text: "123x" stops early and gives nothing, and 4294967296 fails as
  // out of range.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return pid;
}

Result<platform::FileLock> adopt_listener_lock_at(const std::filesystem::path& lock_file, std::intptr_t handle) {
  return platform::FileLock::adopt_inherited(handle, lock_file);
}

}  // namespace lark
