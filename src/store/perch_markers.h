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
// False when the marker could not be written: the agent then counts as busy.
bool mark_idle_at(const std::filesystem::path& idle_file);
void clear_idle_at(const std::filesystem::path& idle_file);

// Only a regular file counts as a stop request or a ready file: a folder, FIFO or link of that
// name is not one, so it neither ends every run nor stands for a ready perch.
bool stop_requested_at(const std::filesystem::path& stop_file);
bool ready_file_present(const std::filesystem::path& ready_file);

// Makes room for a fresh ready file: removes whatever is at the path; a folder that cannot be
// removed (it holds files) is renamed aside to "ready.displaced-<pid>" rather than deleted.
void clear_ready_path(const std::filesystem::path& ready_file);

// True when LARK_HANDOFF_CHILD is set to valid text, even the empty text.
bool is_handoff_child();

}  // namespace lark
