#include "listener/installed_build.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

#include "base/utf8.h"
#include "kit/child_process.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/test_support.h"

namespace lark {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::on_windows;

// ---- find_installed_lark -----------------------------------------------------------------

// A user profile with the host's registry file and, optionally, an installed listener.
class Profile {
 public:
  Profile() : dir_("lark-profile") { fs::create_directories(plugins_dir()); }
  fs::path root() const { return dir_.path(); }
  fs::path plugins_dir() const { return dir_.path() / ".claude" / "plugins"; }
  fs::path registry() const { return plugins_dir() / "installed_plugins.json"; }
  std::string text() const { return platform::path_to_text_lossy(root()); }

  // An install directory below the profile, with or without the listener file in it.
  fs::path install_dir(std::string_view name, bool with_exe) const {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    if (with_exe) testing::write_text(d / installed_lark_file_name(), "binary");
    return d;
  }
  // Writes the registry file as the host leaves it, a while ago: "@A@" and "@B@" become the
  // JSON texts of the two paths, and the modification time is set a minute back.
  void write(std::string content, const fs::path& a = {}, const fs::path& b = {}) const {
    write_now(std::move(content), a, b);
    fs::last_write_time(registry(), fs::last_write_time(registry()) - std::chrono::minutes(1));
  }
  // The same, with the modification time the file system gives it now.
  void write_now(std::string content, const fs::path& a = {}, const fs::path& b = {}) const {
    for (const auto& [mark, p] : {std::pair{std::string("@A@"), a}, std::pair{std::string("@B@"), b}}) {
      const std::string json = nlohmann::json(platform::path_to_text_lossy(p)).dump();
      for (auto pos = content.find(mark); pos != std::string::npos; pos = content.find(mark)) {
        content.replace(pos, mark.size(), json);
      }
    }
    testing::write_text(registry(), content);
  }

 private:
  TempDir dir_;
};

std::string registry_with(std::string_view install_path_json) {
  return R"({"version":2,"plugins":{"other@x":[{"installPath":"elsewhere"}],"vask@tessel":[{"scope":"user","installPath":)" +
         std::string(install_path_json) + R"(,"version":"1.11.17"}]}})";
}

TEST(FindInstalledLark, MalformedRegistriesGiveNothing) {
  struct Case {
    const char* name;
    std::string content;
    bool create_exe_in_b = false;
  };
  const Case cases[] = {
      {"not JSON", "{\"plugins\": "},
      {"trailing text after the document", registry_with("@A@") + " x"},
      {"document is an array", "[" + registry_with("@A@") + "]"},
      {"plugins missing", R"({"vask@tessel":[{"installPath":@A@}]})"},
      {"plugins is an array", R"({"plugins":[{"vask@tessel":[{"installPath":@A@}]}]})"},
      {"vask@tessel missing", R"({"plugins":{"vask@other":[{"installPath":@A@}]}})"},
      {"vask@tessel is an object", R"({"plugins":{"vask@tessel":{"installPath":@A@}}})"},
      {"empty install list", R"({"plugins":{"vask@tessel":[]}})"},
      {"first entry not an object", R"({"plugins":{"vask@tessel":[@A@]}})"},
      {"first entry without installPath", R"({"plugins":{"vask@tessel":[{"path":@A@}]}})"},
      {"installPath is a number", R"({"plugins":{"vask@tessel":[{"installPath":7}]}})"},
      {"only the first entry counts", R"({"plugins":{"vask@tessel":[{"installPath":@A@},{"installPath":@B@}]}})",
       true},
      {"listener missing from installPath", registry_with("@A@")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    const fs::path a = profile.install_dir("a", /*with_exe=*/false);
    const fs::path b = profile.install_dir("b", c.create_exe_in_b);
    profile.write(c.content, a, b);
    ScopedEnv user("USERPROFILE", profile.text());
    EXPECT_EQ(find_installed_lark(), std::nullopt);
  }
}

// Paths end at a NUL for the system: "<a>\0/elsewhere" was checked as the folder <a> and
// returned although nothing exists at the path given.
TEST(FindInstalledLark, InstallPathHoldingNulGivesNothing) {
  Profile profile;
  const fs::path a = profile.install_dir("a", /*with_exe=*/true);
  const std::string path_text = platform::path_to_text_lossy(a) + std::string("\0/elsewhere", 11);
  testing::write_text(profile.registry(), R"({"plugins":{"vask@tessel":[{"installPath":)" +
                                              nlohmann::json(path_text).dump() + "}]}}");
  ScopedEnv user("USERPROFILE", profile.text());
  EXPECT_EQ(find_installed_lark(), std::nullopt);
}

TEST(FindInstalledLark, FindsTheFirstInstallEntry) {
  Profile profile;
  const fs::path a = profile.install_dir("inst-\xc3\xa9", /*with_exe=*/true);
  const fs::path b = profile.install_dir("b", /*with_exe=*/true);
  profile.write(R"({"plugins":{"vask@tessel":[{"installPath":@A@},{"installPath":@B@}]}})", a, b);
  ScopedEnv user("USERPROFILE", profile.text());
  EXPECT_EQ(find_installed_lark(), a / installed_lark_file_name());
}

TEST(FindInstalledLark, ProfileFromUserprofileThenHome) {
  Profile first;
  Profile second;
  const fs::path a = first.install_dir("a", true);
  const fs::path b = second.install_dir("b", true);
  first.write(registry_with("@A@"), a);
  second.write(registry_with("@A@"), b);
  const fs::path lark_a = a / installed_lark_file_name();
  const fs::path lark_b = b / installed_lark_file_name();
  struct Case {
    const char* name;
    std::optional<std::string> userprofile;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
    bool posix_only = false;
  };
  const Case cases[] = {
      {"USERPROFILE wins", first.text(), second.text(), lark_a},
      {"HOME when USERPROFILE is unset", std::nullopt, second.text(), lark_b},
      {"HOME when USERPROFILE is not valid text", std::string("/no\xff"), second.text(), lark_b, true},
      {"both unset", std::nullopt, std::nullopt, std::nullopt},
      {"USERPROFILE without the registry file", second.text() + "/nowhere", first.text(), std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.posix_only && on_windows()) continue;  // Windows keeps environment text valid UTF-16
    ScopedEnv user("USERPROFILE", c.userprofile);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(find_installed_lark(), c.expected) << c.name;
  }
}

// The wait loop asks twice a second; the registry is parsed again only when it changes.
TEST(FindInstalledLarkCache, ParsesOnlyWhenTheFileOrProfileChanges) {
  Profile profile;
  const fs::path a = profile.install_dir("inst-a", true);
  const fs::path b = profile.install_dir("inst-b", true);
  const fs::path lark_a = a / installed_lark_file_name();
  const fs::path lark_b = b / installed_lark_file_name();
  profile.write(registry_with("@A@"), a);
  ScopedEnv user("USERPROFILE", profile.text());

  const std::uint64_t before = installed_plugins_parse_count();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(find_installed_lark(), lark_a);
  EXPECT_EQ(installed_plugins_parse_count(), before + 1) << "unchanged file parsed again";

  // Same length, so only the modification time tells the versions apart.
  profile.write(registry_with("@A@"), b);
  fs::last_write_time(profile.registry(), fs::last_write_time(profile.registry()) + std::chrono::seconds(5));
  EXPECT_EQ(find_installed_lark(), lark_b) << "new modification time not noticed";
  EXPECT_EQ(installed_plugins_parse_count(), before + 2);

  // Same modification time, different size.
  const auto stamp = fs::last_write_time(profile.registry());
  profile.write(registry_with("@A@") + "   ", a);
  fs::last_write_time(profile.registry(), stamp);
  EXPECT_EQ(find_installed_lark(), lark_a) << "new size not noticed";
  EXPECT_EQ(installed_plugins_parse_count(), before + 3);

  // Another profile directory with an identical file.
  Profile other;
  fs::copy_file(profile.registry(), other.registry());
  fs::last_write_time(other.registry(), fs::last_write_time(profile.registry()));
  ScopedEnv user2("USERPROFILE", other.text());
  EXPECT_EQ(find_installed_lark(), lark_a);
  EXPECT_EQ(installed_plugins_parse_count(), before + 4) << "profile change not noticed";
}

// The host may rewrite the file twice within the file system's time resolution, with the same
// size: time, size and (written in place) the inode stay, only the content differs. A stamp
// that was that young when read is not trusted.
TEST(FindInstalledLarkCache, SameSizeRewriteWithinTheClockResolutionIsNoticed) {
  Profile profile;
  const fs::path a = profile.install_dir("inst-a", true);
  const fs::path b = profile.install_dir("inst-b", true);
  profile.write_now(registry_with("@A@"), a);
  ScopedEnv user("USERPROFILE", profile.text());
  ASSERT_EQ(find_installed_lark(), a / installed_lark_file_name());

  const auto stamp = fs::last_write_time(profile.registry());
  profile.write_now(registry_with("@A@"), b);
  fs::last_write_time(profile.registry(), stamp);
  EXPECT_EQ(find_installed_lark(), b / installed_lark_file_name());
}

// While the stamp is young the file is read on every call, but the same bytes are not parsed
// again; other bytes are.
TEST(FindInstalledLarkCache, AYoungFileIsReadAgainButParsedOnlyWhenItsBytesDiffer) {
  Profile profile;
  const fs::path a = profile.install_dir("inst-a", true);
  const fs::path b = profile.install_dir("inst-b", true);
  profile.write_now(registry_with("@A@"), a);
  ScopedEnv user("USERPROFILE", profile.text());
  const std::uint64_t before = installed_plugins_parse_count();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(find_installed_lark(), a / installed_lark_file_name());
  EXPECT_EQ(installed_plugins_parse_count(), before + 1) << "the same young bytes were parsed again";

  const auto stamp = fs::last_write_time(profile.registry());
  profile.write_now(registry_with("@A@"), b);
  fs::last_write_time(profile.registry(), stamp);
  EXPECT_EQ(find_installed_lark(), b / installed_lark_file_name());
  EXPECT_EQ(installed_plugins_parse_count(), before + 2);
}

TEST(FindInstalledLarkCache, ExecutableExistenceIsCheckedOnEveryCall) {
  Profile profile;
  const fs::path a = profile.install_dir("a", false);
  const fs::path lark_a = a / installed_lark_file_name();
  profile.write(registry_with("@A@"), a);
  ScopedEnv user("USERPROFILE", profile.text());

  EXPECT_EQ(find_installed_lark(), std::nullopt);
  const std::uint64_t parsed = installed_plugins_parse_count();
  testing::write_text(lark_a, "binary");
  EXPECT_EQ(find_installed_lark(), lark_a) << "new installation not noticed";
  fs::remove(lark_a);
  EXPECT_EQ(find_installed_lark(), std::nullopt) << "removed installation still reported";
  EXPECT_EQ(installed_plugins_parse_count(), parsed);
}

TEST(FindInstalledLarkCache, MalformedFileIsNotReparsedEveryCall) {
  Profile profile;
  profile.write("not json");
  ScopedEnv user("USERPROFILE", profile.text());
  const std::uint64_t before = installed_plugins_parse_count();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(find_installed_lark(), std::nullopt);
  EXPECT_EQ(installed_plugins_parse_count(), before + 1);
}

TEST(FindInstalledLarkCache, ConcurrentCallersAgree) {
  Profile profile;
  const fs::path a = profile.install_dir("a", true);
  profile.write(registry_with("@A@"), a);
  ScopedEnv user("USERPROFILE", profile.text());
  const fs::path expected = a / installed_lark_file_name();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (find_installed_lark() != expected) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- installed_lark_if_different ---------------------------------------------------------

TEST(InstalledLarkIfDifferent, AnotherBuildIsReported) {
  // The lark program built beside the tests is not the running test program.
  Profile profile;
  profile.write(registry_with("@A@"), testing::bin_dir());
  ScopedEnv user("USERPROFILE", profile.text());
  const auto installed = installed_lark_if_different();
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, testing::bin_dir() / installed_lark_file_name());
}

TEST(InstalledLarkIfDifferent, NothingWithoutAnInstallation) {
  Profile profile;
  profile.write(registry_with("@A@"), profile.install_dir("empty", false));
  ScopedEnv user("USERPROFILE", profile.text());
  EXPECT_EQ(installed_lark_if_different(), std::nullopt);
}

// The running executable must be the installed file itself, so a probe program is copied into
// an install directory under the listener's name and asked from there. Every other spelling of
// the same file counts as the same: a detour through "..", other letter case (where the file
// system ignores case; elsewhere that path names nothing), and a hard link in another folder.
TEST(InstalledLarkIfDifferent, RunningExecutableInAnyPathFormIsNotReported) {
  TempDir root("lark-probe");
  const fs::path inst = root / "inst";
  fs::create_directories(inst / "sub");
  const fs::path probe = inst / installed_lark_file_name();
  fs::copy_file(testing::program_path("installed_probe"), probe);
  const fs::path other = root / "other";
  fs::create_directories(other);
  testing::write_text(other / installed_lark_file_name(), "binary");

  Profile exact;
  exact.write(registry_with("@A@"), inst);
  Profile roundabout;
  roundabout.write(registry_with("@A@"), inst / "sub" / "..");
  Profile other_case;
  other_case.write(registry_with("@A@"), root / "INST");
  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  fs::create_hard_link(probe, linked / installed_lark_file_name());
  Profile hard_link;
  hard_link.write(registry_with("@A@"), linked);
  Profile elsewhere;
  elsewhere.write(registry_with("@A@"), other);

  auto child = platform::ChildProcess::start(
      probe, {exact.text(), roundabout.text(), other_case.text(), hard_link.text(), elsewhere.text()});
  ASSERT_TRUE(child) << child.message();
  ASSERT_EQ(child->wait_for_exit(std::chrono::seconds(60)), 0) << child->stderr_text();
  const std::string expected = "none\nnone\nnone\nnone\n" +
                               platform::path_to_text_lossy(other / installed_lark_file_name()) + "\n";
  EXPECT_EQ(child->stdout_text(), expected);
}

}  // namespace
}  // namespace lark
