#include "listener/installed_build.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "store/file_ops.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/file_identity.h"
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
// its old content being kept under the new key. A rewrite of the same size within the file
// system's time resolution keeps time and size (and, written in place, the inode), so a
// stamp still that young when it was read is not trusted: the file is read again on the next
// call, until its stamp has settled. Those re-reads parse again only when the bytes differ
// from the ones parsed for the same profile: the host writes the file just before it starts
// the listener, and parsing it on every pass of the first seconds was most of their cost.
struct HostFileKey {
  std::string profile;
  platform::FileStamp stamp;
  bool operator==(const HostFileKey&) const = default;
};

// Coarser than any file system's modification-time resolution we expect (FAT keeps 2 s).
constexpr std::int64_t kStampSettleNs = 2'000'000'000;

bool stamp_settled(const platform::FileStamp& stamp) {
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // A stamp far in the future (a skewed clock) will not settle by waiting; it counts as settled.
  return now_ns - stamp.mtime_ns >= kStampSettleNs || stamp.mtime_ns - now_ns >= kStampSettleNs;
}

struct LookupCache {
  std::mutex mutex;
  std::optional<HostFileKey> key;
  bool key_settled = false;  // the stamp under key had settled when the file was read
  std::optional<std::string> install_path;  // result of parsing the file under key
  std::optional<std::string> text;          // the bytes that were parsed, while the stamp is young
  std::optional<std::filesystem::path> exe;  // install_path joined with the file name
  std::uint64_t parses = 0;
  // The host file's path for the profile folder last seen: this runs on every pass of the
  // wait loop, and the joins are most of its work when nothing changes.
  std::string profile;
  std::filesystem::path host_file;
  // The running executable's identity is looked up once (retried while unavailable): the
  // file a process runs from cannot be replaced under it, and a path spelled differently
  // (letter case, a short name, a link) still names the same file.
  std::optional<platform::FileIdentity> current;
};

LookupCache& cache() {
  static LookupCache instance;
  return instance;
}

std::optional<std::string> profile_dir_text() {
  if (auto v = platform::env_text("USERPROFILE")) return v;
  return platform::env_text("HOME");
}

std::filesystem::path registry_file_of(const std::string& profile) {
  return platform::path_from_text(profile) / ".claude" / "plugins" / "installed_plugins.json";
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

std::optional<platform::FileIdentity> current_executable_identity() {
  const auto path = platform::current_executable_path();
  if (!path) return std::nullopt;
  return platform::file_identity(*path);
}

}  // namespace

std::optional<std::filesystem::path> host_plugin_registry_file() {
  const auto profile = profile_dir_text();
  if (!profile) return std::nullopt;
  return registry_file_of(*profile);
}

std::string installed_lark_file_name() { return std::string("lark") + platform::executable_suffix(); }

std::optional<std::filesystem::path> find_installed_lark() {
  const auto profile = profile_dir_text();
  if (!profile) return std::nullopt;
  LookupCache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.host_file.empty() || c.profile != *profile) {
      c.profile = *profile;
      c.host_file = registry_file_of(*profile);
    }
    const auto stamp = platform::file_stamp(c.host_file);  // one stat gives both time and size
    if (!stamp) return std::nullopt;
    // Compared in place: this is every idle pass, and building the key copies the profile text.
    if (!c.key || c.key->profile != *profile || c.key->stamp != *stamp || !c.key_settled) {
      const HostFileKey key{*profile, *stamp};
      c.key_settled = stamp_settled(*stamp);
      auto text = platform::read_file(c.host_file);
      const bool same_bytes = text && c.text && c.key && c.key->profile == key.profile && *c.text == *text;
      if (!same_bytes) {
        c.install_path = text ? parse_install_path(*text) : std::nullopt;
        c.exe.reset();
        if (c.install_path) c.exe = platform::path_from_text(*c.install_path) / installed_lark_file_name();
        ++c.parses;
      }
      c.text.reset();
      if (text && !c.key_settled) c.text = std::move(text).value();  // kept only for the next re-read
      c.key = key;
    }
    // Looked at before it is copied: when it is missing, as on almost every pass, nothing is.
    if (!c.exe || !path_exists(*c.exe)) return std::nullopt;
    return c.exe;
  }
}

std::optional<std::filesystem::path> installed_lark_if_different() {
  auto installed = find_installed_lark();
  if (!installed) return std::nullopt;

  std::optional<platform::FileIdentity> current;
  {
    LookupCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.current) c.current = current_executable_identity();
    current = c.current;
  }
  if (!current) return std::nullopt;
  // An installed file that cannot be identified (gone meanwhile) is not handed over to.
  const auto installed_identity = platform::file_identity(*installed);
  if (!installed_identity || *installed_identity == *current) return std::nullopt;
  return installed;
}

std::uint64_t installed_plugins_parse_count() {
  LookupCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.parses;
}

}  // namespace lark
