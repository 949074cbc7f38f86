/*
 * Maps an agent id to its perch folder purely from the form of the id. The id is classified by its
 * ending; psyche and worker ids then get a parent, hinted or cut from the id, and a nested folder,
 * while the rest get a flat one. The info and ready paths build on the same result, so they stay
 * in one folder if given the same hint.
 */
#include "store/perch_path.h"

#include "store/aviary.h"

namespace lark {
namespace {

bool ends_with_suffix_after_something(std::string_view id, std::string_view suffix) {
  // The id must be longer than the suffix: "-psyche" alone does not match, since cutting it off
  // would leave an empty parent.
  return id.size() > suffix.size() && id.substr(id.size() - suffix.size()) == suffix;
}

// Position of the last "-w" that makes the id a worker id, or npos.
std::size_t worker_split(std::string_view id) {
  // Only the last "-w" counts: "a-w1-w2" splits into parent "a-w1" and number 2, while "a-w3-web"
  // is no worker because "eb" is not a number.
  const std::size_t pos = id.rfind("-w");
  if (pos == std::string_view::npos || pos == 0) return std::string_view::npos;
  const std::string_view tail = id.substr(pos + 2);
  if (tail.empty()) return std::string_view::npos;
  for (char c : tail) {
    if (c < '0' || c > '9') return std::string_view::npos;
  }
  return pos;
}

}  // namespace

const char* perch_kind_name(PerchKind kind) {
  switch (kind) {
    case PerchKind::Self_: return "Self_";
    case PerchKind::Psyche: return "Psyche";
    case PerchKind::Worker: return "Worker";
    case PerchKind::Spine: return "Spine";
    case PerchKind::Touch: return "Touch";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Self_";
}

bool is_worker_id(std::string_view id) { return worker_split(id) != std::string_view::npos; }

PerchKind classify_agent_id(std::string_view id) {
  // No id passes two of these tests, as a worker id ends in a digit and the suffixes differ;
  // "a-psyche-w2" is a worker whose parent is "a-psyche".
  if (is_worker_id(id)) return PerchKind::Worker;
  if (ends_with_suffix_after_something(id, "-psyche")) return PerchKind::Psyche;
  if (ends_with_suffix_after_something(id, "-spine")) return PerchKind::Spine;
  if (ends_with_suffix_after_something(id, "-touch")) return PerchKind::Touch;
  return PerchKind::Self_;
}

std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind) {
  switch (kind) {
    case PerchKind::Psyche:
      // The kind comes from the caller and may not fit the id, so the suffix is checked again
      // before it is cut off.
      if (!ends_with_suffix_after_something(id, "-psyche")) return std::nullopt;
      return std::string(id.substr(0, id.size() - std::string_view("-psyche").size()));
    case PerchKind::Worker: {
      const std::size_t pos = worker_split(id);
      if (pos == std::string_view::npos) return std::nullopt;
      return std::string(id.substr(0, pos));
    }
    default:
      return std::nullopt;
  }
}

std::filesystem::path perch_path(std::string_view id, const std::optional<std::string>& parent_hint) {
  return perch_path_in(aviary_dir(), id, parent_hint);
}

std::filesystem::path perch_path_in(const std::filesystem::path& aviary, std::string_view id,
                                    const std::optional<std::string>& parent_hint) {
  const PerchKind kind = classify_agent_id(id);
  if (kind == PerchKind::Psyche || kind == PerchKind::Worker) {
    std::optional<std::string> parent = parent_hint ? parent_hint : infer_parent_id(id, kind);
    if (parent) return nested_perch_dir_in(aviary, *parent, id);
  }
  // For the remaining kinds a parent hint has no effect.
  return flat_perch_dir_in(aviary, id);
}

std::filesystem::path perch_info_path(std::string_view id,
                                      const std::optional<std::string>& parent_hint) {
  return perch_path(id, parent_hint) / "info.json";
}

std::filesystem::path perch_ready_path(std::string_view id,
                                       const std::optional<std::string>& parent_hint) {
  return perch_path(id, parent_hint) / "ready";
}

}  // namespace lark
