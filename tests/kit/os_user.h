#pragma once
// The operating-system facilities the tests of private files and peer checks need: file modes,
// the umask, FIFOs, and a second user to play an intruder. Where the platform has no such thing
// (Windows), each says so and the test skips with the reason.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lark::testing {

// The permission bits of the entry itself (a link is not followed); nothing on Windows or when
// the entry is missing.
std::optional<unsigned> entry_mode(const std::filesystem::path& path);

// Sets the process's umask for the object's lifetime. The umask is process-wide: use it only
// while no other thread of the test creates files. active() is false where there is no umask.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  bool active() const { return old_.has_value(); }

 private:
  std::optional<unsigned> old_;
};

// Makes a FIFO at the path; false where the platform has none or it could not be made.
bool make_fifo(const std::filesystem::path& path);

// Opens the FIFO for writing without waiting, which releases a reader blocked on it.
void release_fifo_reader(const std::filesystem::path& path);

// Changes the owner of an entry (root only); false when it could not be done.
bool change_owner(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid);

// True when the tests run with the right to create users and change owners (root on POSIX).
bool running_as_root();

// A temporary OS user made with useradd and removed with userdel when the object goes away.
class TempUser {
 public:
  // A user, or nothing with the reason in why_not (not root, no useradd, Windows, ...).
  static std::optional<TempUser> create(std::string& why_not);
  TempUser(TempUser&& other) noexcept;
  TempUser& operator=(TempUser&&) = delete;
  TempUser(const TempUser&) = delete;
  ~TempUser();

  const std::string& name() const { return name_; }
  std::uint32_t uid() const { return uid_; }
  std::uint32_t gid() const { return gid_; }

 private:
  TempUser(std::string name, std::uint32_t uid, std::uint32_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
  std::string name_;
  std::uint32_t uid_ = 0;
  std::uint32_t gid_ = 0;
};

// For the as_user helper: drops to the user and group and replaces the process with argv.
// Returns only on failure, with the reason.
std::string exec_as_user(std::uint32_t uid, std::uint32_t gid, const std::vector<std::string>& argv);

}  // namespace lark::testing
