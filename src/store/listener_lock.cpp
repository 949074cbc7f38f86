#include "store/listener_lock.h"

#include <charconv>
#include <string>

#include "store/aviary.h"
#include "store/file_ops.h"
#include "platform/fs.h"

namespace lark {

std::filesystem::path listener_lock_path(std::string_view agent_id) {
  return flat_perch_dir(agent_id) / ".listener.lock";
}

Result<std::optional<platform::FileLock>> try_claim_listener(std::string_view agent_id, std::uint32_t own_pid) {
  const std::filesystem::path perch = flat_perch_dir(agent_id);
  if (!path_exists(perch)) {
    if (Status s = create_dirs(perch); !s) return s.error();
  }
  auto lock = platform::FileLock::try_acquire(listener_lock_path(agent_id));
  if (!lock) return lock.error();
  if (*lock) {
    // Only a report depends on it: a lock file that cannot take the pid still locks.
    (void)(*lock)->write_content(std::to_string(own_pid));
  }
  return lock;
}

std::optional<std::uint32_t> listener_lock_holder(std::string_view agent_id) {
  const std::filesystem::path path = listener_lock_path(agent_id);
  if (!path_exists(path)) return std::nullopt;
  auto text = platform::read_file(path);
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return pid;
}

Result<platform::FileLock> adopt_listener_lock(std::string_view agent_id, std::intptr_t handle) {
  return platform::FileLock::adopt_inherited(handle, listener_lock_path(agent_id));
}

}  // namespace lark
