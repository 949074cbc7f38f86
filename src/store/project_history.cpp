/*
 * Updates the project list inside an agent's info record by reading the whole document, changing
 * one array and writing it all back. Old text entries are migrated first, so that the upserts
 * which follow find them by name instead of adding duplicates. All changes happen in memory, and
 * the file is replaced only at the end, so an earlier failure leaves it as it was.
 */
#include "store/project_history.h"

#include <unordered_set>

#include "runtime/clock.h"
#include "store/file_ops.h"
#include "base/json_document.h"
#include "platform/fs.h"

namespace lark {
namespace {

using Json = nlohmann::ordered_json;

const std::string* object_name(const Json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("name");
  if (it == element.end() || !it->is_string()) return nullptr;
  // The pointer refers into the element and holds only while that element is neither changed nor
  // moved.
  return it->get_ptr<const std::string*>();
}

}  // namespace

void migrate_legacy_history(Json& history, const std::string& now) {
  if (!history.is_array()) return;
  std::unordered_set<std::string> seen;
  // Object names are collected before any text is converted, so in ["a", {"name": "a"}] the text
  // is dropped and the later object, with its real stamps, survives.
  for (const Json& element : history) {
    if (const std::string* name = object_name(element)) seen.insert(*name);
  }
  Json migrated = Json::array();
  for (Json& element : history) {
    if (!element.is_string()) {
      migrated.push_back(std::move(element));
      continue;
    }
    std::string name = element.get<std::string>();
    // A failed insert means the name is already covered by an object or an earlier text.
    if (!seen.insert(name).second) continue;
    Json entry = Json::object();
    entry["name"] = std::move(name);
    entry["branch"] = "";
    entry["first_seen"] = now;
    entry["last_seen"] = now;
    migrated.push_back(std::move(entry));
  }
  history = std::move(migrated);
}

void upsert_project(Json& history, const std::string& name, const std::optional<std::string>& branch,
                    const std::string& now) {
  if (history.is_null()) history = Json::array();
  if (!history.is_array()) return;
  for (Json& element : history) {
    const std::string* existing = object_name(element);
    if (existing == nullptr || *existing != name) continue;
    element["last_seen"] = now;
    if (branch) element["branch"] = *branch;
    // Stopping at the first match leaves later entries of the same name as they are.
    return;
  }
  Json entry = Json::object();
  entry["name"] = name;
  if (branch) entry["branch"] = *branch;
  entry["first_seen"] = now;
  entry["last_seen"] = now;
  history.push_back(std::move(entry));
}

bool update_project_history(const std::filesystem::path& path, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch) {
  if (names.empty()) return false;
  auto text = platform::read_file(path);
  if (!text) return false;
  Json doc = parse_json_document(text.value());
  if (!doc.is_object()) return false;  // also a parse failure or a too deep text ("discarded")

  const std::string now = utc_stamp();
  // A missing or non-array history starts out empty; a value of another type is replaced once a
  // name is added.
  Json history = Json::array();
  if (auto it = doc.find("project_history"); it != doc.end() && it->is_array()) history = *it;
  // This copy predates the migration, so converting old entries alone counts as a change.
  const Json before = history;
  migrate_legacy_history(history, now);
  // One stamp serves the whole run, and a name listed twice finds the entry its first pass made.
  for (const std::string& name : names) upsert_project(history, name, branch, now);
  if (history == before) return false;

  doc["project_history"] = std::move(history);
  std::string out;
  try {
    out = doc.dump();
  } catch (const Json::exception&) {  // a name or branch that is not valid UTF-8
    return false;
  }
  return write_atomic(path, out).ok();
}

}  // namespace lark
