/*
 * Checks where the program keeps its data: how the home folder is picked from environment
 * variables and created, how the aviary, pulse and perch paths are built below it, and what
 * resetting a perch deletes. The environment is the shared input, so the tests on the choice of
 * home set or clear the variables that could decide the result before they call the code. Files
 * and folders live in temporary directories. Failures to find or create a home are raised as
 * FatalError and compared by their fixed message, while a perch reset returns a result instead.
 */
#include <gtest/gtest.h>

#include "store/aviary.h"
#include "runtime/fatal.h"
#include "store/file_ops.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The environment variables are set from strings, so paths are turned into text here first.
std::string text_of(const std::filesystem::path& p) { return platform::path_to_text_lossy(p); }

// Runs body and returns the fatal error's fixed message, or "" when none was raised.
template <class F>
std::string fatal_message_of(F&& body) {
  // Only FatalError is caught; another exception passes through and fails the test instead of
  // looking like an empty message.
  try {
    body();
  } catch (const FatalError& e) {
    return e.message();
  }
  return "";
}

TEST(VaskHome, ExistingVaskHomeCreatesOnlyTheAviary) {
  TempDir dir;
  ScopedEnv home("VASK_HOME", text_of(dir.path()));
  EXPECT_EQ(aviary_dir(), dir.path() / "aviary");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "aviary"));
  // This must be checked before pulse_dir() is called below, since that call creates the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pulses"));
  EXPECT_EQ(pulse_dir(), dir.path() / "pulses");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "pulses"));
}

TEST(VaskHome, MissingVaskHomeIsCreatedWithParents) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "vask";
  ScopedEnv home("VASK_HOME", text_of(deep));
  EXPECT_EQ(vask_home(), deep);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
}

// An empty VASK_HOME or LOCALAPPDATA counts as unset. LOCALAPPDATA gets only vask appended, while
// USERPROFILE gets AppData/Local/vask. Neither base folder exists beforehand, so the last check
// also shows that missing parents are created.
TEST(VaskHome, ResolutionOrder) {
  TempDir dir;
  const std::string local = text_of(dir / "local");
  const std::string profile = text_of(dir / "profile");
  struct Case {
    const char* name;
    std::optional<std::string> vask_home, local_app_data, user_profile;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"empty VASK_HOME falls to LOCALAPPDATA", "", local, profile, dir / "local" / "vask"},
      {"unset VASK_HOME falls to LOCALAPPDATA", std::nullopt, local, profile, dir / "local" / "vask"},
      {"empty LOCALAPPDATA falls to USERPROFILE", std::nullopt, "", profile,
       dir / "profile" / "AppData" / "Local" / "vask"},
      {"unset LOCALAPPDATA falls to USERPROFILE", "", std::nullopt, profile,
       dir / "profile" / "AppData" / "Local" / "vask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or cleared in each case, so values from the machine running the
    // test cannot decide the result.
    ScopedEnv a("VASK_HOME", c.vask_home), b("LOCALAPPDATA", c.local_app_data),
        d("USERPROFILE", c.user_profile);
    EXPECT_EQ(vask_home(), c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(c.expected));
  }
}

// Unlike the other two, an empty USERPROFILE still counts as set, and the path built on it is
// relative. The test calls default_vask_home() because vask_home() would also create the folder,
// here under the working directory.
TEST(VaskHome, EmptyUserProfileGivesRelativePath) {
  ScopedEnv a("VASK_HOME", std::nullopt), b("LOCALAPPDATA", std::nullopt), c("USERPROFILE", "");
  EXPECT_EQ(default_vask_home(), std::filesystem::path("AppData") / "Local" / "vask");
}

TEST(VaskHome, NoUsableVariableIsFatalUnlessThePosixFallbackApplies) {
  TempDir dir;
  // XDG_DATA_HOME is cleared as well, so the expected fallback path can come only from HOME.
  ScopedEnv a("VASK_HOME", std::nullopt), b("LOCALAPPDATA", std::nullopt),
      c("USERPROFILE", std::nullopt), d("XDG_DATA_HOME", std::nullopt),
      e("HOME", text_of(dir.path()));
  // POSIX builds fall back to ~/.local/share/vask; Windows builds keep the fatal error.
  const std::string fatal = fatal_message_of([] { (void)default_vask_home(); });
  // The branch follows what the call did rather than a platform check, so one test serves both
  // kinds of build.
  if (fatal.empty()) {
    EXPECT_EQ(default_vask_home(), dir.path() / ".local" / "share" / "vask");
  } else {
    EXPECT_EQ(fatal, "LOCALAPPDATA or USERPROFILE must be set on Windows");
  }
  // With HOME gone too, the fallback has nothing to build on, and both kinds of build must give
  // the same error.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(fatal_message_of([] { (void)default_vask_home(); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

TEST(VaskHome, CreationFailuresAreFatalWithTheirMessages) {
  TempDir dir;
  // A plain file cannot hold a folder, so creating anything below it fails.
  testing::write_text(dir / "plain", "x");
  {
    ScopedEnv home("VASK_HOME", text_of(dir / "plain" / "vask"));
    EXPECT_EQ(fatal_message_of([] { (void)vask_home(); }), "Failed to create VASK_HOME directory");
  }
  {
    // The message depends on how the home was chosen: a path taken from VASK_HOME names that
    // variable, a default one does not.
    ScopedEnv a("VASK_HOME", ""), b("LOCALAPPDATA", text_of(dir / "plain"));
    EXPECT_EQ(fatal_message_of([] { (void)vask_home(); }), "Failed to create vask home directory");
  }
  // A plain file where the aviary belongs "exists": it is returned as it stands and the
  // failure surfaces at the first file operation below it.
  ScopedEnv home("VASK_HOME", text_of(dir / "home"));
  std::filesystem::create_directories(dir / "home");
  testing::write_text(dir / "home" / "aviary", "x");
  EXPECT_EQ(fatal_message_of([] { (void)aviary_dir(); }), "");
}

TEST(VaskHome, FatalErrorCarriesTheCause) {
  TempDir dir;
  testing::write_text(dir / "plain", "x");
  ScopedEnv home("VASK_HOME", text_of(dir / "plain" / "vask"));
  try {
    (void)vask_home();
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    // The wording of the cause is left open; what is fixed is that it is not empty and that what()
    // joins the message, a colon and a space, and the cause.
    EXPECT_FALSE(e.cause().empty());
    EXPECT_EQ(std::string(e.what()), "Failed to create VASK_HOME directory: " + e.cause());
  }
}

TEST(PerchDirs, FlatNestedAndInfo) {
  testing::TempHome home;
  const auto aviary = home.home() / "aviary";
  EXPECT_EQ(flat_perch_dir("alpha"), aviary / "alpha");
  EXPECT_EQ(nested_perch_dir("alpha", "alpha-w3"), aviary / "alpha" / "nested" / "alpha-w3");
  EXPECT_EQ(flat_info_path("alpha"), aviary / "alpha" / "info.json");
  // Building the paths must not create the perch.
  EXPECT_FALSE(std::filesystem::exists(aviary / "alpha"));
}

TEST(ResetPerch, DeletesMarkersAndMsgFilesOnly) {
  TempDir perch;
  std::filesystem::create_directories(perch / "inbox");
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", ".stop"}) {
    testing::write_text(perch / name, "");
  }
  // Only a.msg should go. The match is case-sensitive, so c.MSG stays; .msg is a bare name without
  // an extension, and the last extension of d.msg.txt is .txt.
  for (const char* name : {"a.msg", "b.txt", "c.MSG", ".msg", "d.msg.txt"}) {
    testing::write_text(perch.path() / "inbox" / name, "");
  }
  ASSERT_TRUE(reset_perch(perch.path()).ok());
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
    EXPECT_FALSE(std::filesystem::exists(perch / gone)) << gone;
  }
  for (const char* kept : {"info.json", ".stop", "inbox/b.txt", "inbox/c.MSG", "inbox/.msg",
                           "inbox/d.msg.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(perch / kept)) << kept;
  }
}

// The missing inbox makes the result an error, yet the marker is still removed, so a failed reset
// may already have changed the perch.
TEST(ResetPerch, MissingInboxIsTheOnlyReportedFailure) {
  TempDir perch;
  testing::write_text(perch / "ready", "");
  EXPECT_FALSE(reset_perch(perch.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(perch / "ready"));
}

}  // namespace
}  // namespace lark
