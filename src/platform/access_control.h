#pragma once
// Windows access control for the vask home and the host's drop files: whom a folder's security
// descriptor lets write, who owns a file, and the private descriptor lark gives the folders it
// makes. Windows only (access_control_win32.cpp); POSIX uses owners and mode bits instead. The
// decision takes a descriptor and a SID as opaque pointers (Win32 SECURITY_DESCRIPTOR and SID),
// so it can be tested on descriptors a test builds, and this header needs no <windows.h>.
// Thread-safe.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace lark::platform {

// True when the descriptor lets anyone but the user, SYSTEM and Administrators write to the
// entry, delete it or change its descriptor, now or in what is created inside it (inherit-only
// grants count), or names another owner, who may rewrite the DACL at will. A descriptor
// without a DACL lets everyone in. Deny entries are not weighed: a grant is reason enough.
bool others_may_write(const void* descriptor, const void* user_sid);

// True when the SID is the user's, SYSTEM's, the Administrators group's, or one that stands for
// whoever owns or creates the entry (CREATOR OWNER, OWNER RIGHTS).
bool is_trusted_sid(const void* sid, const void* user_sid);

// A self-relative security descriptor in a buffer of its own.
using Descriptor = std::vector<unsigned char>;

// The user this process runs as, as a SID in a buffer of its own.
Result<std::vector<unsigned char>> current_user_sid();

// The owner and DACL of an existing entry (a reparse point is followed, as opening it would).
Result<Descriptor> read_descriptor(const std::filesystem::path& path);

// The descriptor lark gives the folders it makes: owner the user, and a protected DACL (nothing
// inherited from the parent) granting full control to the user, SYSTEM and Administrators,
// passed on to everything made inside.
Result<Descriptor> private_folder_descriptor();

// Gives an existing folder the protected DACL of private_folder_descriptor.
Status make_folder_private(const std::filesystem::path& path);

// The owner SID of the descriptor as text ("S-1-5-..."), for error messages.
std::string owner_text(const void* descriptor);

}  // namespace lark::platform
