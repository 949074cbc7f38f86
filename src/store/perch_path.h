#pragma once
// Which perch an agent id gets. Child agents (psyche and numbered workers) live below their
// parent's "nested" folder; every other agent has a flat perch in the aviary. Pure path
// computation apart from creating the aviary; thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lark {

enum class PerchKind { Self_ = 0, Psyche = 1, Worker = 2, Spine = 3, Touch = 4 };

const char* perch_kind_name(PerchKind kind);

bool is_worker_id(std::string_view id);
PerchKind classify_agent_id(std::string_view id);
std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind);

// For psyche and worker ids the hint, when present, replaces the inferred parent unchanged.
std::filesystem::path perch_path(std::string_view id,
                                 const std::optional<std::string>& parent_hint = std::nullopt);
// The same below an aviary resolved already (store/aviary.h's home_dirs).
std::filesystem::path perch_path_in(const std::filesystem::path& aviary, std::string_view id,
                                    const std::optional<std::string>& parent_hint = std::nullopt);
std::filesystem::path perch_info_path(std::string_view id,
                                      const std::optional<std::string>& parent_hint = std::nullopt);
std::filesystem::path perch_ready_path(std::string_view id,
                                       const std::optional<std::string>& parent_hint = std::nullopt);

}  // namespace lark
