#pragma once
// The claim that makes a listener the only one of its agent: an exclusive lock on
// ".listener.lock" in the agent's flat perch, held for the listener's whole run and dropped by
// the system when the process ends, however it ends. While held, the file names the pid of the
// listener running under it in decimal (a handoff successor writes its own), for the DUPLICATE
// report of a listener that finds it taken.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/file_lock.h"

namespace lark {

// flat_perch/".listener.lock", and the same for the agent's flat perch (flat_perch_dir).
std::filesystem::path listener_lock_file(const std::filesystem::path& flat_perch);
std::filesystem::path listener_lock_path(std::string_view agent_id);

// Takes the listener lock at lock_file without waiting and records own_pid in it; creates its
// folder (the flat perch) when missing. Nothing when another process (or another run of this
// one) holds it; an error when the perch or the lock file cannot be made or locked. The agent
// id form finds the file through listener_lock_path.
Result<std::optional<platform::FileLock>> try_claim_listener_at(const std::filesystem::path& lock_file,
                                                                std::uint32_t own_pid);
Result<std::optional<platform::FileLock>> try_claim_listener(std::string_view agent_id, std::uint32_t own_pid);

// The pid the holder recorded, or nothing while none is recorded or the file is unreadable.
std::optional<std::uint32_t> listener_lock_holder_at(const std::filesystem::path& lock_file);
std::optional<std::uint32_t> listener_lock_holder(std::string_view agent_id);

// Takes over the lock at lock_file that a handoff trampoline holds and passed on as an
// inherited handle (platform::FileLock::adopt_inherited); an error when the handle is not that
// lock.
Result<platform::FileLock> adopt_listener_lock_at(const std::filesystem::path& lock_file, std::intptr_t handle);

}  // namespace lark
