#pragma once
// The project_history of an agent's info record: the projects it has listened in, each with
// the git branch seen last and when it was first and last seen. The update is a careful
// read-modify-write of the generic JSON document, so unknown keys and the key order survive.
// Runs on the poll loop's thread at start-up; nothing locks the file (one writer per agent).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/git.h"

namespace lark {

// Records names (with branch, when given) in the info record at info_path (an agent's flat
// perch's info.json, flat_info_path), migrating entries of the older plain-text form, and
// replaces the file through write_atomic only when the history changed. True when it was
// rewritten; false for no names, a missing or unreadable record, a document that is not an
// object or nests deeper than max_json_depth, no change, or a failed serialisation or write.
bool update_project_history(const std::filesystem::path& info_path, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch);

// Turns plain-text entries of an array into entry objects (empty branch, both stamps now), in
// place; a text whose name an object or an earlier text already has is removed. Other
// elements, and a value that is not an array, are left alone.
void migrate_legacy_history(nlohmann::ordered_json& history, const std::string& now);

// The first object entry named name gets last_seen = now and, when given, branch = branch (an
// existing key keeps its place, a new one goes last); without one, a new entry
// {name, branch (when given), first_seen, last_seen} is appended. A value that is neither an
// array nor null is left alone.
void upsert_project(nlohmann::ordered_json& history, const std::string& name,
                    const std::optional<std::string>& branch, const std::string& now);

}  // namespace lark
