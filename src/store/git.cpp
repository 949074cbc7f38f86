/*
 * Names the current project from its directory tree and from git. The directory name comes from
 * walking up to a ".git" entry without running git, while the remote name and the branch each run
 * one git command through a shared helper. That helper turns a failed run into an empty answer, so
 * callers cannot tell a missing git from a missing remote.
 */
#include "store/git.h"

#include "store/file_ops.h"
#include "base/utf8.h"
#include "platform/path_text.h"
#include "platform/run_capture.h"

namespace lark {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// git's trimmed standard output when it exits with 0 and prints UTF-8; nothing otherwise.
std::optional<std::string> git_answer(const std::filesystem::path& dir,
                                      std::initializer_list<const char*> command) {
  std::vector<std::string> args = {"-C", platform::path_to_text_lossy(dir)};
  args.insert(args.end(), command.begin(), command.end());
  auto run = platform::run_capture("git", args);
  if (!run || run->exit_code != 0 || !is_valid_utf8(run->out)) return std::nullopt;
  // trim returns a view into run->out, so the text is copied before run is destroyed.
  return std::string(trim(run->out));
}

std::optional<std::string> final_component_text(const std::filesystem::path& dir) {
  const std::filesystem::path name = dir.filename();
  if (name.empty()) return std::nullopt;
  return platform::path_to_text(name);
}

}  // namespace

std::optional<std::string> git_root_name(const std::filesystem::path& start) {
  std::filesystem::path dir = start;
  while (!path_exists(dir / ".git")) {
    std::filesystem::path parent = dir.parent_path();
    // An absolute path ends at the root, which is its own parent. A relative one such as "a/b"
    // ends at "a", whose parent is empty, so directories above the current one are not searched.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
  return final_component_text(dir);
}

std::optional<std::string> git_remote_repo_name(const std::filesystem::path& dir) {
  auto url = git_answer(dir, {"remote", "get-url", "origin"});
  if (!url) return std::nullopt;
  return repo_name_from_url(*url);
}

std::optional<std::string> repo_name_from_url(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::string_view s = url;
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  // Serves the short form without a slash: "host:tool.git" loses "host:" here and ".git" below,
  // leaving "tool".
  if (auto colon = s.rfind(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
  if (s.ends_with(".git")) s.remove_suffix(4);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::string git_branch(const std::filesystem::path& dir) {
  return git_answer(dir, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or("");
}

std::vector<std::string> detect_project_names() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  auto root = git_root_name(cwd);
  if (!root) {
    if (auto own = final_component_text(cwd)) return {*own};
    return {};
  }
  std::vector<std::string> names = {*root};
  // The directory name stays first: a clone in "work" whose origin is "tool" gives {"work",
  // "tool"}.
  if (auto remote = git_remote_repo_name(cwd); remote && *remote != *root) names.push_back(*remote);
  return names;
}

}  // namespace lark
