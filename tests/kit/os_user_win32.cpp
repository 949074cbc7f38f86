// Windows keeps files private through the profile's ACLs and has no umask, FIFOs in the file
// system or test-made users here: each facility reports that it is not available.
#include "kit/os_user.h"

namespace lark::testing {

std::optional<unsigned> entry_mode(const std::filesystem::path&) { return std::nullopt; }

ScopedUmask::ScopedUmask(unsigned) {}
ScopedUmask::~ScopedUmask() = default;

bool make_fifo(const std::filesystem::path&) { return false; }
void release_fifo_reader(const std::filesystem::path&) {}
bool change_owner(const std::filesystem::path&, std::uint32_t, std::uint32_t) { return false; }
bool running_as_root() { return false; }

std::optional<TempUser> TempUser::create(std::string& why_not) {
  why_not = "the tests make no second Windows user";
  return std::nullopt;
}

TempUser::TempUser(TempUser&& other) noexcept
    : name_(std::move(other.name_)), uid_(other.uid_), gid_(other.gid_) {
  other.name_.clear();
}

TempUser::~TempUser() = default;

std::string exec_as_user(std::uint32_t, std::uint32_t, const std::vector<std::string>&) {
  return "not available on Windows";
}

}  // namespace lark::testing
