// The decisions a Windows folder watch makes on what only real Windows shows: a watched folder
// moved away under its handle, and change notices that name entries by their 8.3 short names.
#include "platform/armed_folder.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <map>

namespace lark {
namespace {

using platform::FileIdentity;

// The answer rests on the identity noted when the watch was armed. With none noted there is
// nothing to compare, so the folder counts as not replaced, whatever the path names now. With one
// noted, a different identity or none at the path counts as replaced.
TEST(ArmedFolder, IsArmedAgainWhenThePathNamesAnotherFolderOrNone) {
  // Each differing case changes one field of this value: the volume 7 to 8, the high half of the
  // id 0 to 1, or the low half 100 to 101. A comparison that skipped a field would fail its case.
  const FileIdentity armed{7, 0, 100};
  struct Case {
    const char* name;
    std::optional<FileIdentity> armed;
    std::optional<FileIdentity> at_path;
    bool replaced;
  };
  const Case cases[] = {
      {"the same folder", armed, armed, false},
      {"moved away, another folder made at the path", armed, FileIdentity{7, 0, 101}, true},
      {"a folder of the same number on another volume", armed, FileIdentity{8, 0, 100}, true},
      {"128-bit ids differing in the high half", armed, FileIdentity{7, 1, 100}, true},
      {"moved away, nothing at the path", armed, std::nullopt, true},
      {"unknown at arm time", std::nullopt, FileIdentity{7, 0, 101}, false},
      {"unknown at arm time, nothing at the path", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::armed_folder_replaced(c.armed, c.at_path), c.replaced) << c.name;
  }
}

// The length check comes first so that b[i] stays in range. Letters are then compared one wide
// character at a time.
bool same_ignoring_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

TEST(NoticeNames, ShortNamesOfWatchedEntriesMatchThem) {
  // The second name is the short name known at arm time; pulse.json has none, so its short name
  // can match only through the lookup below.
  const std::vector<platform::WatchedName> watched = {{L".has-messages", L"HAS-ME~1"}, {L"pulse.json", L""}};
  // What the file system says the entries that exist now are called.
  const std::map<std::wstring, std::wstring> existing = {{L"PULSE~1.JSO", L"pulse.json"},
                                                         {L"OTHER~1.TXT", L"other-file.txt"}};
  // HAS-ME~1 is absent from the map, as its entry is gone, so that case must match by the stored
  // short name alone.
  const platform::NoticeNameMatch match{same_ignoring_case, [&](std::wstring_view name) -> std::optional<std::wstring> {
                                          const auto it = existing.find(std::wstring(name));
                                          if (it == existing.end()) return std::nullopt;
                                          return it->second;
                                        }};
  struct Case {
    const char* name;
    const wchar_t* notice;
    bool ours;
  };
  const Case cases[] = {
      {"the long name", L".has-messages", true},
      {"the long name in other letter case", L"PULSE.JSON", true},
      {"the short name known at arm time, the entry gone since", L"HAS-ME~1", true},
      {"a short name of an entry made after the arm", L"PULSE~1.JSO", true},
      {"the short name of another entry", L"OTHER~1.TXT", false},
      {"a short name nothing answers to any more", L"GONE~1.TXT", false},
      {"another entry", L"spool.db-journal", false},
  };
  // PULSE~1.JSO is looked up as pulse.json, which is watched; OTHER~1.TXT gives other-file.txt,
  // which is not.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::notice_names_watched(c.notice, watched, match), c.ours) << c.name;
  }
}

}  // namespace
}  // namespace lark
