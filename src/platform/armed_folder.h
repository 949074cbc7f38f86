#pragma once
// Decisions of a folder watch on Windows, kept apart so that both builds test them. A folder
// handle armed for change notices follows the folder when it is moved or renamed, and nothing
// says so: only comparing what the path names now with what was armed tells. And a change
// notice may name an entry by its 8.3 short name instead of the name the caller asked about.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_identity.h"

namespace lark::platform {

// How often a watch compares each armed folder with what its path names now.
inline constexpr std::chrono::seconds kArmedFolderRelook{1};

// True when the folder's watch must be armed again: the folder was known at arm time and its
// path now names another folder, or nothing that can be identified (moved or renamed away,
// removed and made again). An identity unknown at arm time gives nothing to compare.
bool armed_folder_replaced(const std::optional<FileIdentity>& armed, const std::optional<FileIdentity>& at_path);

// A watched entry: the name asked about, and its 8.3 short name when it had one at arm time.
struct WatchedName {
  std::wstring name;
  std::wstring short_name;  // empty: none known
};

struct NoticeNameMatch {
  // Compares two entry names as the platform compares file names.
  std::function<bool(std::wstring_view, std::wstring_view)> same;
  // The entry's long name as the file system gives it now; nothing when it cannot say (gone).
  std::function<std::optional<std::wstring>(std::wstring_view)> long_name_of;
};

// True when the name a change notice gives is one of the watched entries: by its own name, by
// the short name it had at arm time, or (for a short name, which holds a '~') by the long name
// the entry has now, so that a file created after the arm is matched too.
bool notice_names_watched(std::wstring_view notice, const std::vector<WatchedName>& watched,
                          const NoticeNameMatch& match);

}  // namespace lark::platform
