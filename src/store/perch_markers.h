#pragma once
// The perch markers the poll loop reads and writes. The idle marker always lives in the
// hint-less perch, the stop request always in the flat perch. Marker failures are ignored:
// a missing perch simply makes the agent count as busy.
#include <filesystem>
#include <string_view>

namespace lark {

std::filesystem::path idle_ready_path(std::string_view agent_id);
std::filesystem::path stop_marker_path(std::string_view agent_id);

bool is_idle(std::string_view agent_id);
void mark_idle(std::string_view agent_id);   // writes an empty .idle-ready; creates no folder
void clear_idle(std::string_view agent_id);

// The same on a marker path resolved once, for the wait loop, which checks it on every pass.
bool is_idle_at(const std::filesystem::path& idle_file);
void mark_idle_at(const std::filesystem::path& idle_file);
void clear_idle_at(const std::filesystem::path& idle_file);

// True when LARK_HANDOFF_CHILD is set to valid text, even the empty text.
bool is_handoff_child();

}  // namespace lark
