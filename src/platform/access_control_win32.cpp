/*
 * Reads, judges and builds Windows security descriptors. others_may_write asks is_trusted_sid
 * about the owner and about each grantee that gets a write right, and counts a part it cannot read
 * as open to others. current_user_sid supplies the SID that private_folder_descriptor writes into
 * its SDDL text, and make_folder_private puts the resulting DACL on an existing folder.
 * Descriptors the system allocates are copied into vectors and freed here, so callers release
 * nothing.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>

#include "platform/access_control.h"
#include "platform/error.h"
#include "platform/path_text.h"
#include "platform/win32_text.h"

namespace lark::platform {
namespace {

// Rights that change the entry, what is in it, or who may: data, names, deletion, the
// descriptor and its owner, and the generic forms inherit-only entries are written in.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool sid_is(const void* sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(const_cast<PSID>(sid), type) != FALSE;
}

// Takes ownership: the system's buffer is freed, so the caller must not touch it again. A flat
// copy works because both callers pass self-relative descriptors, which hold offsets instead of
// pointers.
Descriptor copy_and_free(PSECURITY_DESCRIPTOR descriptor) {
  const DWORD size = GetSecurityDescriptorLength(descriptor);
  Descriptor copy(size);
  std::memcpy(copy.data(), descriptor, size);
  LocalFree(descriptor);
  return copy;
}

}  // namespace

bool is_trusted_sid(const void* sid, const void* user_sid) {
  // Comes first because EqualSid needs valid SIDs. A null user_sid only skips the comparison with
  // the user.
  if (sid == nullptr || !IsValidSid(const_cast<PSID>(sid))) return false;
  if (user_sid != nullptr && EqualSid(const_cast<PSID>(sid), const_cast<PSID>(user_sid))) return true;
  return sid_is(sid, WinLocalSystemSid) || sid_is(sid, WinBuiltinAdministratorsSid) ||
         sid_is(sid, WinCreatorOwnerSid) || sid_is(sid, WinCreatorOwnerRightsSid);
}

bool others_may_write(const void* descriptor, const void* user_sid) {
  auto* sd = const_cast<PSECURITY_DESCRIPTOR>(descriptor);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) return true;
  // The two stand-ins name no owner of their own; as an owner they would be a foreign one.
  if (sid_is(owner, WinCreatorOwnerSid) || sid_is(owner, WinCreatorOwnerRightsSid)) return true;
  if (!is_trusted_sid(owner, user_sid)) return true;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return true;
  if (!present || dacl == nullptr) return true;  // no DACL: everyone has every right
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return true;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;  // object or callback grants: unknown reach
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // Read access for Everyone (FILE_GENERIC_READ) shares no bit with kWriteRights and passes; add
    // FILE_APPEND_DATA and the answer is true. The entry's flags are not consulted, which is how
    // inherit-only grants count.
    if ((allowed->Mask & kWriteRights) != 0 && !is_trusted_sid(&allowed->SidStart, user_sid)) return true;
  }
  return false;
}

Result<std::vector<unsigned char>> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return os_error("cannot open the process token");
  DWORD size = 0;
  // Meant to fail: without a buffer the call only reports the size needed, and size stays 0 if
  // even that is unavailable.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // Built before CloseHandle, which could overwrite the last error code.
    Error e = os_error("cannot read the process token");
    CloseHandle(token);
    return e;
  }
  CloseHandle(token);
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // The token's SID pointer leads into buffer, which ends with this function, so the SID's own
  // bytes are copied out.
  std::vector<unsigned char> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return os_error("cannot copy the user's SID");
  return copy;
}

Result<Descriptor> read_descriptor(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, nullptr, nullptr, &descriptor);
  // This call returns its error code instead of setting the last error, so err is passed on
  // explicitly.
  if (err != ERROR_SUCCESS) return os_error("cannot read the access rights of " + path_to_text_lossy(path), err);
  return copy_and_free(descriptor);
}

Result<Descriptor> private_folder_descriptor() {
  Result<std::vector<unsigned char>> user = current_user_sid();
  if (!user) return user.error();
  LPWSTR user_text = nullptr;
  if (!ConvertSidToStringSidW(user->data(), &user_text)) return os_error("cannot name the user's SID");
  // For a user S-1-5-21-7 this starts "O:S-1-5-21-7D:P(A;OICI;FA;;;S-1-5-21-7)". P blocks
  // inheritance from the parent; OICI hands each grant on to files and folders inside.
  const std::wstring sddl = std::wstring(L"O:") + user_text + L"D:P(A;OICI;FA;;;" + user_text +
                            L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  LocalFree(user_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return os_error("cannot build a private descriptor");
  }
  return copy_and_free(descriptor);
}

Status make_folder_private(const std::filesystem::path& path) {
  Result<Descriptor> wanted = private_folder_descriptor();
  if (!wanted) return wanted.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into wanted, which must therefore live until the DACL has been set.
  if (!GetSecurityDescriptorDacl(wanted->data(), &present, &dacl, &defaulted)) return os_error("cannot read a DACL");
  std::wstring name = path.native();
  // The protected flag is passed separately because the bare ACL does not carry the descriptor's
  // P. The owner stays as it was.
  const DWORD err = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return os_error("cannot make private " + path_to_text_lossy(path), err);
  return {};
}

std::string owner_text(const void* descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  LPWSTR text = nullptr;
  // The order matters: owner is tested before it is converted, and text is allocated only when all
  // three steps succeed.
  if (!GetSecurityDescriptorOwner(const_cast<PSECURITY_DESCRIPTOR>(descriptor), &owner, &defaulted) ||
      owner == nullptr || !ConvertSidToStringSidW(owner, &text)) {
    return "none";
  }
  std::string narrow = win32::narrow_lossy(text);
  LocalFree(text);
  return narrow;
}

}  // namespace lark::platform
