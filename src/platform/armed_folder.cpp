#include "platform/armed_folder.h"

#include <algorithm>

namespace lark::platform {

bool armed_folder_replaced(const std::optional<FileIdentity>& armed, const std::optional<FileIdentity>& at_path) {
  return armed && armed != at_path;
}

bool notice_names_watched(std::wstring_view notice, const std::vector<WatchedName>& watched,
                          const NoticeNameMatch& match) {
  const auto named = [&](std::wstring_view name) {
    return std::any_of(watched.begin(), watched.end(), [&](const WatchedName& w) {
      return match.same(w.name, name) || (!w.short_name.empty() && match.same(w.short_name, name));
    });
  };
  if (named(notice)) return true;
  // Long names may hold a '~' too; only a name that does can be a short one.
  if (notice.find(L'~') == std::wstring_view::npos || !match.long_name_of) return false;
  const std::optional<std::wstring> long_name = match.long_name_of(notice);
  return long_name && named(*long_name);
}

}  // namespace lark::platform
