#pragma once
// Finding the listener build the host application has installed through the host's plugin
// registry, and telling whether it is the running executable.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lark {

// The installed listener executable named by the host's plugin registry: the first install
// entry of "vask@tessel" in <profile>/.claude/plugins/installed_plugins.json, where <profile>
// is USERPROFILE, or HOME when USERPROFILE is unset or not valid text. Its installPath joined
// with installed_lark_file_name(), when an entry exists there. Every failure
// (variables, file, JSON, keys, types, an installPath holding a NUL, missing executable) gives
// nothing.
// The parsed installPath is kept between calls and re-read only when the profile directory or
// the file's modification time or size changes; the existence check runs on every call.
// Thread-safe.
std::optional<std::filesystem::path> find_installed_lark();

// <profile>/.claude/plugins/installed_plugins.json for the profile find_installed_lark reads
// now, or nothing without a profile.
std::optional<std::filesystem::path> host_plugin_registry_file();

// File name of the listener executable inside an install directory: "lark" with the
// platform's executable suffix ("lark.exe" on Windows).
std::string installed_lark_file_name();

// find_installed_lark(), unless it is the running executable's file (platform::file_identity:
// the same file however its path is spelled); nothing also when either file cannot be
// identified. Thread-safe.
std::optional<std::filesystem::path> installed_lark_if_different();

// How many times find_installed_lark() has read and parsed the host file in this process;
// lets tests and benchmarks see the cache at work.
std::uint64_t installed_plugins_parse_count();

}  // namespace lark
