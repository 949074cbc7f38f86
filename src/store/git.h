#pragma once
// What git says about a directory: the work tree's name, its origin remote's repository name
// and the current branch. git runs through platform::run_capture, never a shell; a git that
// is missing, fails or prints text that is not UTF-8 gives the quiet results below. Each call
// waits for git without a time limit. Thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

// The final component of the nearest directory at or above start that holds a ".git" entry
// (file or directory); nothing when there is none, or that directory has no final component
// (a root) or one that is not valid Unicode. Runs no git.
std::optional<std::string> git_root_name(const std::filesystem::path& start);

// repo_name_from_url of `git -C <dir> remote get-url origin`, trimmed; nothing on failure.
std::optional<std::string> git_remote_repo_name(const std::filesystem::path& dir);

// The text after the last "/", then after the last ":", without one final ".git"; nothing
// when that leaves no text (an empty URL, one ending in "/").
std::optional<std::string> repo_name_from_url(std::string_view url);

// `git -C <dir> symbolic-ref --short -q HEAD`, trimmed; empty outside a work tree, on a
// detached head and on any failure.
std::string git_branch(const std::filesystem::path& dir);

// The current project's names: the work tree's directory name and, when it differs, its
// origin's repository name; outside a work tree the current directory's own name. Empty when
// the current directory cannot be read or has no usable final component.
std::vector<std::string> detect_project_names();

}  // namespace lark
