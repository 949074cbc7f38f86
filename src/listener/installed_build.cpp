#include "listener/installed_build.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "store/file_ops.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace lark {
namespace {

const char* const kPluginKey = "vask@tessel";

// The wait loop asks twice a second for hours; parsing the host's registry file (often tens of
// kilobytes) on every pass would cost ten times the loop's whole idle budget. The parse result
// is therefore kept until the file (or the profile directory naming it) changes. The stat is
// taken before the read, so a file replaced in between is re-read on the next call instead of
// its old content being kept under the new key.
struct HostFileKey {
  std::string profile;
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  bool operator==(const HostFileKey&) const = default;
};

struct LookupCache {
  std::mutex mutex;
  std::optional<HostFileKey> key;
  std::optional<std::string> install_path;  // result of parsing the file under key
  std::optional<std::filesystem::path> exe;  // install_path joined with the file name
  std::uint64_t parses = 0;
  // The host file's path for the profile folder last seen: this runs on every pass of the
  // wait loop, and the joins are most of its work when nothing changes.
  std::string profile;
  std::filesystem::path host_file;
  // The running executable does not move, so its path and canonical form are looked up once
  // (retried while unavailable).
  std::optional<std::filesystem::path> current;
  std::optional<std::filesystem::path> current_canonical;
};

LookupCache& cache() {
  static LookupCache instance;
  return instance;
}

std::optional<std::string> profile_dir_text() {
  if (auto v = platform::env_text("USERPROFILE")) return v;
  return platform::env_text("HOME");
}

// The first install entry's installPath, or nothing at the first missing key or wrong type.
std::optional<std::string> parse_install_path(const std::string& text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return std::nullopt;
  const auto entries = plugins->find(kPluginKey);
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const nlohmann::json& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  const auto install_path = first.find("installPath");
  if (install_path == first.end() || !install_path->is_string()) return std::nullopt;
  std::string path = install_path->get<std::string>();
  // The system's calls end a path at its first NUL, so the existence check (and a later start)
  // would see a shorter path than the one returned.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> canonical_or_nothing(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::string installed_lark_file_name() { return std::string("lark") + platform::executable_suffix(); }

std::optional<std::filesystem::path> find_installed_lark() {
  const auto profile = profile_dir_text();
  if (!profile) return std::nullopt;
  LookupCache& c = cache();
  std::optional<std::filesystem::path> exe;
  {
    std::lock_guard lock(c.mutex);
    if (c.host_file.empty() || c.profile != *profile) {
      c.profile = *profile;
      c.host_file = platform::path_from_text(*profile) / ".claude" / "plugins" / "installed_plugins.json";
    }
    const auto stamp = platform::file_stamp(c.host_file);  // one stat gives both time and size
    if (!stamp) return std::nullopt;
    const HostFileKey key{*profile, stamp->mtime_ns, stamp->size};
    if (c.key != key) {
      auto text = platform::read_file(c.host_file);
      c.install_path = text ? parse_install_path(*text) : std::nullopt;
      c.exe.reset();
      if (c.install_path) c.exe = platform::path_from_text(*c.install_path) / installed_lark_file_name();
      c.key = key;
      ++c.parses;
    }
    exe = c.exe;
  }
  if (!exe || !path_exists(*exe)) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> installed_lark_if_different() {
  auto installed = find_installed_lark();
  if (!installed) return std::nullopt;

  std::optional<std::filesystem::path> current;
  std::optional<std::filesystem::path> current_canonical;
  {
    LookupCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.current) c.current = platform::current_executable_path();
    if (c.current && !c.current_canonical) c.current_canonical = canonical_or_nothing(*c.current);
    current = c.current;
    current_canonical = c.current_canonical;
  }
  if (!current) return std::nullopt;

  // same_file_path with the running executable's canonical form taken from the cache.
  if (*current == *installed) return std::nullopt;
  if (!current_canonical) return installed;
  const auto installed_canonical = canonical_or_nothing(*installed);
  if (installed_canonical && *installed_canonical == *current_canonical) return std::nullopt;
  return installed;
}

bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  const auto ca = canonical_or_nothing(a);
  if (!ca) return false;
  const auto cb = canonical_or_nothing(b);
  if (!cb) return false;
  return *ca == *cb;
}

std::uint64_t installed_plugins_parse_count() {
  LookupCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.parses;
}

}  // namespace lark
