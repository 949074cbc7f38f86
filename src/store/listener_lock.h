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

// flat_perch_dir(agent)/".listener.lock".
std::filesystem::path listener_lock_path(std::string_view agent_id);

// Takes the agent's listener lock without waiting and records own_pid in it; creates the flat
// perch when missing. Nothing when another process (or another run of this one) holds it; an
// error when the perch or the lock file cannot be made or locked.
Result<std::optional<platform::FileLock>> try_claim_listener(std::string_view agent_id, std::uint32_t own_pid);

// The pid the holder recorded, or nothing while none is recorded or the file is unreadable.
std::optional<std::uint32_t> listener_lock_holder(std::string_view agent_id);

// Takes over the lock a handoff trampoline holds and passed on as an inherited handle
// (platform::FileLock::adopt_inherited); an error when the handle is not that lock.
Result<platform::FileLock> adopt_listener_lock(std::string_view agent_id, std::intptr_t handle);

}  // namespace lark
