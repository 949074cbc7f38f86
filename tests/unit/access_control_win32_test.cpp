// Windows only: whom a folder's security descriptor lets write, decided from descriptors built
// here from SDDL, as a home under C:\ or a shared drive would carry them.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/access_control.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace lark {
namespace {

// The user whose folder is judged in the case table. The "another user" cases differ from it only
// in the last number, 1002 instead of 1001.
constexpr const wchar_t* kUser = L"S-1-5-21-1111-2222-3333-1001";

// Turns a SID's text into bytes the vector owns. Windows allocates the converted SID, so it is
// copied first and then released with LocalFree.
std::vector<unsigned char> sid(const wchar_t* text) {
  PSID made = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(text, &made));
  std::vector<unsigned char> copy(GetLengthSid(made));
  CopySid(static_cast<DWORD>(copy.size()), copy.data(), made);
  LocalFree(made);
  return copy;
}

// The conversion gives a self-relative descriptor: owner and DACL lie in the same block and are
// found by offsets, not pointers. A plain byte copy of its full length therefore stays valid after
// the original is freed.
std::vector<unsigned char> descriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR made = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr))
      << GetLastError();
  std::vector<unsigned char> copy(GetSecurityDescriptorLength(made));
  std::memcpy(copy.data(), made, copy.size());
  LocalFree(made);
  return copy;
}

TEST(AccessControl, WhoMayWriteFollowsOwnerAndGrants) {
  const std::wstring user = kUser;
  // O: names the owner, D: starts the DACL and P shuts out inherited entries. In each entry A
  // allows, OICI passes it on to files and folders inside, FA is full access, and the last field
  // is the account. The DACL comes last in the text, so a case adds a grant by appending one more
  // entry.
  const std::wstring mine = L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  struct Case {
    const char* name;
    std::wstring sddl;
    // The expected answer. A single right to add, delete or change the DACL is enough for true,
    // and an inherit-only grant counts as well, since it takes effect on what is made inside. WD
    // has two meanings by position: as a right it is changing the DACL, as an account it is
    // Everyone.
    bool open;
  } cases[] = {
      {"private: user, SYSTEM, Administrators", mine, false},
      {"owned by Administrators", L"O:BAD:P(A;OICI;FA;;;" + user + L")", false},
      {"others may read and list", mine + L"(A;OICI;0x1200a9;;;AU)(A;OICI;GR;;;WD)", false},
      {"creator owner on what is made inside", mine + L"(A;OICIIO;GA;;;CO)", false},
      {"empty DACL: no one at all", L"O:" + user + L"D:", false},
      {"a denial is no grant", mine + L"(D;OICI;FA;;;WD)", false},
      {"C:\\ inherited: Authenticated Users modify", L"O:" + user + L"D:AI(A;OICIID;FA;;;" + user +
                                                     L")(A;OICIID;0x1301bf;;;AU)", true},
      {"Users may add files", mine + L"(A;CI;0x2;;;BU)", true},
      {"Everyone may add folders", mine + L"(A;;0x4;;;WD)", true},
      {"inherit-only generic write", mine + L"(A;OICIIO;GW;;;AU)", true},
      {"another user may delete", mine + L"(A;;SD;;;S-1-5-21-1111-2222-3333-1002)", true},
      {"another user may change the DACL", mine + L"(A;;WD;;;S-1-5-21-1111-2222-3333-1002)", true},
      {"no DACL: everyone has every right", L"O:" + user, true},
      {"another owner", L"O:S-1-5-21-1111-2222-3333-1002D:P(A;OICI;FA;;;" + user + L")", true},
      {"Everyone as owner", L"O:WDD:P(A;OICI;FA;;;" + user + L")", true},
  };
  const std::vector<unsigned char> me = sid(kUser);
  for (const Case& c : cases) {
    // Names the case in a failure, which would otherwise show just two booleans.
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> sd = descriptor(c.sddl);
    EXPECT_EQ(platform::others_may_write(sd.data(), me.data()), c.open);
  }
}

TEST(AccessControl, FoldersMadeGetTheProtectedPrivateDacl) {
  testing::TempDir root("lark-acl");
  // Neither level exists yet, so create_private_dirs has to make both, and the loop checks the
  // parent as well as the home itself.
  const std::filesystem::path home = root.path() / "home" / "vask";
  ASSERT_TRUE(platform::create_private_dirs(home).ok());
  const auto user = platform::current_user_sid();
  ASSERT_TRUE(user.ok());
  for (const auto& folder : {home.parent_path(), home}) {
    const auto read = platform::read_descriptor(folder);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_FALSE(platform::others_may_write(read->data(), user->data())) << folder.string();
    EXPECT_TRUE(platform::check_home_is_private(folder).ok());
  }
  // The descriptor meant for new folders, judged by the same rule as those read back from disk.
  auto wanted = platform::private_folder_descriptor();
  ASSERT_TRUE(wanted.ok());
  EXPECT_FALSE(platform::others_may_write(wanted->data(), user->data()));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(wanted->data(), &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
}

}  // namespace
}  // namespace lark
