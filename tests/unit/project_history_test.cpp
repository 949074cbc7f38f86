#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "store/file_ops.h"
#include "store/info_record.h"
#include "store/project_history.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/run_capture.h"
#include "support/test_support.h"

namespace lark {
namespace {

using Json = nlohmann::ordered_json;
using testing::read_text;
using testing::write_text;

// Gives paths the text form in which they are put into environment variables and compared with the
// arguments git received.
std::string text_of(const std::filesystem::path& p) { return platform::path_to_text_lossy(p); }

using testing::ScopedCwd;

// The stamp is the fixed text "N", so results do not depend on the clock and can be compared as
// whole dumps. Because Json is an ordered type, the dump also pins the key order of a new entry:
// name, branch, first_seen, last_seen.
TEST(MigrateLegacyHistory, TurnsTextsIntoEntriesOnce) {
  struct Case {
    const char* label;
    const char* before;
    const char* after;
  } cases[] = {
      {"an object's name is seen first, so both texts go",
       R"(["alpha","alpha",{"name":"alpha","branch":"b","first_seen":"F","last_seen":"L"}])",
       R"([{"name":"alpha","branch":"b","first_seen":"F","last_seen":"L"}])"},
      {"texts become entries in place, later repeats go",
       R"(["alpha","beta","alpha"])",
       R"([{"name":"alpha","branch":"","first_seen":"N","last_seen":"N"},)"
       R"({"name":"beta","branch":"","first_seen":"N","last_seen":"N"}])"},
      {"other elements stay where they are",
       R"([5,null,{"x":1},"gamma",{"name":7}])",
       R"([5,null,{"x":1},{"name":"gamma","branch":"","first_seen":"N","last_seen":"N"},{"name":7}])"},
      {"an object whose name is not text does not hide a text",
       R"([{"name":5},"5"])",
       R"([{"name":5},{"name":"5","branch":"","first_seen":"N","last_seen":"N"}])"},
      {"not an array", R"("alpha")", R"("alpha")"},
  };
  // In the first case both "alpha" texts stand before the object, yet both go. Names of existing
  // objects must therefore be gathered before any text is judged; a single pass from the front
  // would have turned the first text into a second "alpha" entry. With ["alpha","beta","alpha"] no
  // object exists, so the first "alpha" becomes an entry where it stood and the third element is
  // dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json history = Json::parse(c.before);
    migrate_legacy_history(history, "N");
    EXPECT_EQ(history.dump(), c.after);
  }
}

// An update sets last_seen and leaves first_seen alone, while an appended entry gets the stamp in
// both. The legacy text in one case stays as it is, since turning texts into entries is left to
// migrate_legacy_history.
TEST(UpsertProject, UpdatesTheFirstMatchOrAppends) {
  struct Case {
    const char* label;
    const char* before;
    const char* name;
    // Nothing and an empty text mean different things here. With nothing, an existing branch is
    // kept and a new entry has no branch key; with "", the key is written with an empty value.
    std::optional<std::string> branch;
    const char* after;
  } cases[] = {
      {"branch appended last to an entry without one",
       R"([{"name":"a","first_seen":"F","last_seen":"L"}])", "a", "dev",
       R"([{"name":"a","first_seen":"F","last_seen":"N","branch":"dev"}])"},
      {"existing keys keep their places, others stay",
       R"([{"last_seen":"L","x":1,"branch":"old","name":"a","first_seen":"F"}])", "a", "new",
       R"([{"last_seen":"N","x":1,"branch":"new","name":"a","first_seen":"F"}])"},
      {"no branch given leaves the branch",
       R"([{"name":"a","branch":"old","first_seen":"F","last_seen":"L"}])", "a", std::nullopt,
       R"([{"name":"a","branch":"old","first_seen":"F","last_seen":"N"}])"},
      {"only the first of two equal names",
       R"([{"name":"a","last_seen":"L"},{"name":"a","last_seen":"L"}])", "a", "b",
       R"([{"name":"a","last_seen":"N","branch":"b"},{"name":"a","last_seen":"L"}])"},
      {"names are case-sensitive: a new entry",
       R"([{"name":"A","branch":"","first_seen":"F","last_seen":"L"}])", "a", "main",
       R"([{"name":"A","branch":"","first_seen":"F","last_seen":"L"},)"
       R"({"name":"a","branch":"main","first_seen":"N","last_seen":"N"}])"},
      {"new entry without branch", R"(["legacy"])", "a", std::nullopt,
       R"(["legacy",{"name":"a","first_seen":"N","last_seen":"N"}])"},
      {"null becomes a list", "null", "a", "",
       R"([{"name":"a","branch":"","first_seen":"N","last_seen":"N"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json history = Json::parse(c.before);
    upsert_project(history, c.name, c.branch, "N");
    EXPECT_EQ(history.dump(), c.after);
  }
}

// Replaces the stamps taken between before and after (inclusive) with "NOW", so that results
// of an update can be compared as whole texts.
std::string mark_now(const std::string& text, const std::string& before, const std::string& after) {
  // Static, so the pattern is compiled once for all cases. It matches stamps of whole seconds
  // ending in Z, the form the test expects in the record.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end; ++it) {
    const std::string s = it->str();
    out.append(last, text.cbegin() + it->position());
    // The fields run from year to second with fixed widths, so comparing the texts compares the
    // times. A stamp such as 2020-01-01T00:00:00Z lies before the call and is kept, which lets a
    // case show that first_seen was not touched.
    out += (s >= before && s <= after) ? "NOW" : s;
    last = text.cbegin() + it->position() + it->length();
  }
  // Adds what follows the last stamp, or the whole text when no stamp was found.
  out.append(last, text.cend());
  return out;
}

// The history key keeps its place when it exists and goes to the end when it does not. In the last
// case both steps meet: "old" is migrated to an entry with an empty branch, then "repo" gets the
// branch main and a new last_seen but keeps its first_seen.
TEST(UpdateProjectHistory, RewritesOnlyTheHistoryOfTheFlatRecord) {
  struct Case {
    const char* label;
    const char* before;
    std::vector<std::string> names;
    std::optional<std::string> branch;
    const char* after;
  } cases[] = {
      {"no history key: appended last, other keys untouched",
       R"({"z":1,"lark_id":"alpha","pid":"BUSY","nested":{"b":2,"a":1}})", {"repo"}, "main",
       R"({"z":1,"lark_id":"alpha","pid":"BUSY","nested":{"b":2,"a":1},)"
       R"("project_history":[{"name":"repo","branch":"main","first_seen":"NOW","last_seen":"NOW"}]})"},
      {"history not an array: replaced where it stood", R"({"project_history":"x","pid":1})",
       {"repo", "tool"}, "",
       R"({"project_history":[{"name":"repo","branch":"","first_seen":"NOW","last_seen":"NOW"},)"
       R"({"name":"tool","branch":"","first_seen":"NOW","last_seen":"NOW"}],"pid":1})"},
      {"legacy texts migrated, existing entry updated",
       R"({"project_history":["old",{"name":"repo","branch":"dev","first_seen":"2020-01-01T00:00:00Z",)"
       R"("last_seen":"2020-01-02T00:00:00Z"}]})",
       {"repo"}, "main",
       R"({"project_history":[{"name":"old","branch":"","first_seen":"NOW","last_seen":"NOW"},)"
       R"({"name":"repo","branch":"main","first_seen":"2020-01-01T00:00:00Z","last_seen":"NOW"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempHome home;
    const auto path = flat_info_path("alpha");
    std::filesystem::create_directories(path.parent_path());
    write_text(path, c.before);
    // The two stamps enclose the call, and mark_now accepts both ends, so the test holds even when
    // the clock moves to the next second during the update.
    const std::string before = utc_stamp();
    EXPECT_TRUE(update_project_history(flat_info_path("alpha"), c.names, c.branch));
    const std::string after = utc_stamp();
    EXPECT_EQ(mark_now(read_text(path), before, after), c.after);
    // The temporary file used for the atomic write must not be left beside the record after a
    // successful update.
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(path)));
  }
}

// False covers both having nothing to record and having no usable record. In these cases the file
// must keep its bytes, even broken ones, and a missing record must not be created.
TEST(UpdateProjectHistory, QuietFalseWithoutWriting) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nothing: no record
    std::vector<std::string> names;
  } cases[] = {
      {"no names", R"({"pid":1})", {}},
      {"no record", std::nullopt, {"repo"}},
      {"not JSON", "{broken", {"repo"}},
      {"not an object", R"(["repo"])", {"repo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempHome home;
    const auto path = flat_info_path("alpha");
    std::filesystem::create_directories(path.parent_path());
    if (c.content) write_text(path, *c.content);
    // The parent folder exists in each case, so a missing folder cannot be the reason why the "no
    // record" case leaves no file.
    EXPECT_FALSE(update_project_history(flat_info_path("alpha"), c.names, "main"));
    if (c.content) {
      EXPECT_EQ(read_text(path), *c.content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// A record at the nested path must not serve as a fallback: the flat path for "alpha-psyche" has
// no file, so the update returns false and the nested record keeps its text.
TEST(UpdateProjectHistory, NestedAgentsUseTheFlatPerch) {
  testing::TempHome home;
  // The psyche's own (nested) record is not where the history lives.
  const auto nested = nested_perch_dir("alpha", "alpha-psyche") / "info.json";
  std::filesystem::create_directories(nested.parent_path());
  write_text(nested, R"({"pid":1})");
  EXPECT_FALSE(update_project_history(flat_info_path("alpha-psyche"), {"repo"}, "main"));
  EXPECT_EQ(read_text(nested), R"({"pid":1})");
}

// With whole-second stamps, a repeated call in the same second yields the same JSON. The second
// call must then return false, so the result tells whether something changed and not merely
// whether the record was usable.
TEST(UpdateProjectHistory, SameSecondTwiceWritesOnce) {
  testing::TempHome home;
  const auto path = flat_info_path("alpha");
  std::filesystem::create_directories(path.parent_path());
  // A pair of calls may straddle a second boundary; retry until one pair lies within a second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    write_text(path, R"({"pid":1})");
    // Taken before the first call and compared after the second. If the second has changed,
    // last_seen may differ between the calls, so this attempt proves nothing and the record is
    // reset for another.
    const std::int64_t start = now_secs();
    const bool first = update_project_history(flat_info_path("alpha"), {"repo"}, "main");
    const std::string written = read_text(path);
    const bool second = update_project_history(flat_info_path("alpha"), {"repo"}, "main");
    if (now_secs() != start) continue;
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(read_text(path), written);
    return;
  }
  FAIL() << "no two calls within one second";
}

// The name starts after the last slash or, where there is no slash, after the colon of the short
// host:path form. One ".git" ending is removed, so "tool.git.git" gives "tool.git". If nothing
// remains, as for a trailing slash, ".git" alone or "host:", there is no name.
TEST(RepoNameFromUrl, LastPathPartWithoutGit) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://example.com/team/tool.git", "tool"},
      {"https://example.com/team/tool", "tool"},
      {"https://example.com/team/tool/", std::nullopt},
      {"git@example.com:tool.git", "tool"},
      {"git@example.com:team/tool.git", "tool"},
      {"ssh://git@example.com:2222/team/tool.git", "tool"},
      {"file:///srv/git/tool.git", "tool"},
      {"tool.git.git", "tool.git"},
      {".git", std::nullopt},
      {"host:", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(repo_name_from_url(c.url), c.expected) << c.url;
}

TEST(GitRootName, NearestFolderHoldingDotGit) {
  testing::TempDir dir("lark-git-root");
  // The search climbs through parent folders. If the temporary folder itself lay below a .git,
  // "plain/x" would find that one and could not give the expected empty result.
  if (git_root_name(dir.path())) GTEST_SKIP() << "the temporary folder lies inside a work tree";
  std::filesystem::create_directories(dir / "work" / ".git");
  std::filesystem::create_directories(dir / "work" / "sub" / "deeper");
  std::filesystem::create_directories(dir / "linked" / "inner");
  write_text(dir / "linked" / ".git", "gitdir: elsewhere\n");  // worktrees and submodules
  std::filesystem::create_directories(dir / "plain" / "x");
  // The start folder itself is looked at first, then its parents: "work" finds its own .git, and
  // "work/sub/deeper" reaches the same one two levels up. In "linked" the .git is a file and must
  // count just like a folder.
  struct Case {
    std::filesystem::path start;
    std::optional<std::string> expected;
  } cases[] = {
      {dir / "work", "work"},
      {dir / "work" / "sub" / "deeper", "work"},
      {dir / "linked" / "inner", "linked"},
      {dir / "plain" / "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(git_root_name(c.start), c.expected) << text_of(c.start);
}

// A stand-in git on PATH that logs its argument vectors and answers as told.
class FakeGit : public ::testing::Test {
 protected:
  FakeGit()
      : path_("PATH", text_of(bin_.path())),
        log_("LARK_FAKE_GIT_LOG", text_of(bin_ / "log")),
        out_("LARK_FAKE_GIT_OUT", std::nullopt),
        exit_("LARK_FAKE_GIT_EXIT", std::nullopt),
        bad_("LARK_FAKE_GIT_BAD_UTF8", std::nullopt) {
    // The copy is named git plus the platform's executable suffix, since the code under test
    // starts the program by its plain name through PATH.
    std::filesystem::copy_file(testing::program_path("fake_git"),
                               bin_ / (std::string("git") + platform::executable_suffix()));
  }
  // Sets the output, the exit code and the bad UTF-8 switch on each call, so an earlier answer
  // leaves nothing behind. They travel through the environment, which the started program
  // inherits.
  void answer(const std::string& out, int exit_code = 0, bool bad_utf8 = false) {
    platform::set_env("LARK_FAKE_GIT_OUT", out);
    platform::set_env("LARK_FAKE_GIT_EXIT", std::to_string(exit_code));
    if (bad_utf8) {
      platform::set_env("LARK_FAKE_GIT_BAD_UTF8", "1");
    } else {
      platform::unset_env("LARK_FAKE_GIT_BAD_UTF8");
    }
  }
  // The argument vectors git was started with since the last call.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> result;
    const auto log = bin_ / "log";
    // No log means that git has not been started since the last look, and the empty result lets a
    // test assert just that.
    if (!std::filesystem::exists(log)) return result;
    std::istringstream lines(read_text(log));
    // Each line of the log is one run, held as a JSON array, so arguments with spaces or quotes
    // come back unchanged.
    for (std::string line; std::getline(lines, line);) {
      result.push_back(Json::parse(line).get<std::vector<std::string>>());
    }
    // Removing the log makes the next call report later runs only. A test that skips calls() will
    // find its runs mixed into the next result.
    std::filesystem::remove(log);
    return result;
  }

  // Both folders must stay declared above the environment members: the constructor reads bin_
  // while setting those up, and destruction in reverse order takes the folders away last.
  testing::TempDir bin_{"lark-fake-git"};
  testing::TempDir work_{"lark-git-work"};

 private:
  testing::ScopedEnv path_, log_, out_, exit_, bad_;
};

using Args = std::vector<std::string>;

TEST_F(FakeGit, ArgumentVectorsAndTrimmedAnswers) {
  const std::string dir = text_of(work_.path());
  answer("  feature/x\n");
  EXPECT_EQ(git_branch(work_.path()), "feature/x");
  EXPECT_EQ(calls(), (std::vector<Args>{{"-C", dir, "symbolic-ref", "--short", "-q", "HEAD"}}));
  answer("git@example.com:team/tool.git\r\n");
  EXPECT_EQ(git_remote_repo_name(work_.path()), "tool");
  EXPECT_EQ(calls(), (std::vector<Args>{{"-C", dir, "remote", "get-url", "origin"}}));
}

// The output "main" would be a usable answer by itself, so only the exit code or the bad bytes can
// be the reason for refusing it. A branch that is not known is "", a missing repository name is
// nothing.
TEST_F(FakeGit, FailedOrGarbledAnswersAreNoAnswer) {
  struct Case {
    const char* label;
    int exit_code;
    bool bad_utf8;
  } cases[] = {{"non-zero exit", 1, false}, {"not UTF-8", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answer("main", c.exit_code, c.bad_utf8);
    EXPECT_EQ(git_branch(work_.path()), "");
    EXPECT_EQ(git_remote_repo_name(work_.path()), std::nullopt);
    EXPECT_EQ(calls().size(), 2u) << "git was not run";
  }
}

TEST_F(FakeGit, ProjectNamesFromTheWorkTreeAndItsOrigin) {
  std::filesystem::create_directories(work_ / "work" / ".git");
  std::filesystem::create_directories(work_ / "work" / "sub");
  std::filesystem::create_directories(work_ / "plain");
  {
    ScopedCwd cwd(work_ / "plain");
    // A usable origin is prepared although it must not be asked for. Were git consulted here,
    // "tool" would show up in the names and a run in the log.
    answer("https://example.com/team/tool.git");
    EXPECT_EQ(detect_project_names(), (Args{"plain"}));
    EXPECT_TRUE(calls().empty()) << "no git outside a work tree";
  }
  ScopedCwd cwd(work_ / "work" / "sub");
  // Read back after the change of folder, because the system may spell the path differently from
  // work_, for example with symbolic links resolved, and the arguments are compared as text.
  const std::string here = text_of(std::filesystem::current_path());
  struct Case {
    const char* remote;
    int exit_code;
    Args expected;
  } cases[] = {
      {"https://example.com/team/tool.git\n", 0, {"work", "tool"}},
      {"https://example.com/team/work.git\n", 0, {"work"}},
      {"https://example.com/team/tool/\n", 0, {"work"}},
      {"", 2, {"work"}},
  };
  // The folder name comes first and the origin's name follows if it adds something. From "work"
  // and tool.git come two names, from "work" and work.git just one. A URL without a name and a
  // failed run both leave the folder name alone. Git is started once, in the current folder and
  // not in the root that was found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    answer(c.remote, c.exit_code);
    EXPECT_EQ(detect_project_names(), c.expected);
    EXPECT_EQ(calls(), (std::vector<Args>{{"-C", here, "remote", "get-url", "origin"}}));
  }
}

// A program that could not be started and one that ran but failed both count as no usable git. The
// exit code is read only after the run is known to have a result.
bool git_runs() {
  auto run = platform::run_capture("git", {"--version"});
  return run && run->exit_code == 0;
}

// The .git folder matters: it makes detect_project_names see a work tree and go on to ask for the
// origin. The start of git then fails, and the name of the folder must survive that.
TEST(MissingGit, QuietResults) {
  testing::TempDir empty("lark-no-git");
  testing::ScopedEnv path("PATH", text_of(empty.path()));
  std::filesystem::create_directories(empty / "work" / ".git");
  ScopedCwd cwd(empty / "work");
  EXPECT_EQ(git_branch(empty / "work"), "");
  EXPECT_EQ(git_remote_repo_name(empty / "work"), std::nullopt);
  EXPECT_EQ(detect_project_names(), (Args{"work"}));
}

// Against the installed git. The Linux build must have one; the Windows build under wine has
// none, so there the same calls must give the quiet results of a missing git.
class RealGit : public ::testing::Test {
 protected:
  // An empty executable suffix marks the build that must have git. A fatal failure here keeps the
  // test body from running, while elsewhere available_ sends the tests down their path without
  // git.
  void SetUp() override {
    available_ = git_runs();
    if (std::string(platform::executable_suffix()).empty()) {
      ASSERT_TRUE(available_) << "git must be installed to test the Linux build";
    }
  }
  // Returns void because the ASSERT macros leave the function with a plain return. The last
  // argument names the command in a failure message, so args must not be empty.
  void git(const Args& args) {
    auto run = platform::run_capture("git", args);
    ASSERT_TRUE(run) << run.message();
    ASSERT_EQ(run->exit_code, 0) << "git " << args.back();
  }
  // A fresh repository root/work on branch feature/x, with a sub folder.
  void make_repo() {
    // The sub folder is made first and creates work along the way; git init accepts a folder that
    // already exists. Naming the branch keeps the result independent of the user's default branch
    // setting.
    std::filesystem::create_directories(work_dir() / "sub");
    git({"init", "-q", "-b", "feature/x", text_of(work_dir())});
  }
  std::filesystem::path work_dir() const { return root_ / "work"; }

  bool available_ = false;
  testing::TempDir root_{"lark-real-git"};
};

TEST_F(RealGit, BranchOfWorkTreeDetachedHeadAndPlainFolder) {
  std::filesystem::create_directories(root_ / "plain");
  EXPECT_EQ(git_branch(root_ / "plain"), "");
  if (!available_) {
    // An empty .git folder is enough to look like a work tree, so the empty branch here comes from
    // the missing program.
    std::filesystem::create_directories(work_dir() / ".git");
    EXPECT_EQ(git_branch(work_dir()), "");
    return;
  }
  make_repo();
  // There is no commit yet, but HEAD already refers to feature/x, so the branch is known in a
  // fresh repository.
  EXPECT_EQ(git_branch(work_dir()), "feature/x");
  EXPECT_EQ(git_branch(work_dir() / "sub"), "feature/x");
  const std::string w = text_of(work_dir());
  // HEAD can be detached only at a commit, so one is needed first. The identity is given on the
  // command line because the machine may have none configured, and the commit may be empty because
  // the work tree holds no files.
  git({"-C", w, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
       "--allow-empty", "-m", "first"});
  git({"-C", w, "checkout", "-q", "--detach"});
  EXPECT_EQ(git_branch(work_dir()), "");
}

TEST_F(RealGit, OriginRemoteNamesTheProject) {
  if (!available_) {
    std::filesystem::create_directories(work_dir() / ".git");
    ScopedCwd cwd(work_dir());
    EXPECT_EQ(git_remote_repo_name(work_dir()), std::nullopt);
    EXPECT_EQ(detect_project_names(), (Args{"work"}));
    return;
  }
  make_repo();
  ScopedCwd cwd(work_dir() / "sub");
  // Without an origin git exits with an error, which must read as no name. detect_project_names
  // then still gives the folder.
  EXPECT_EQ(git_remote_repo_name(work_dir()), std::nullopt) << "no origin yet";
  EXPECT_EQ(detect_project_names(), (Args{"work"}));
  struct Case {
    const char* url;
    Args expected;
  } cases[] = {
      {"https://example.com/team/tool.git", {"work", "tool"}},
      {"https://example.com/team/tool/", {"work"}},
      {"git@example.com:tool.git", {"work", "tool"}},
      {"ssh://git@example.com/team/work.git", {"work"}},
  };
  // Git refuses to add a remote that exists, so the first round adds origin and the later ones
  // change its URL.
  bool added = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    git({"-C", text_of(work_dir()), "remote", added ? "set-url" : "add", "origin", c.url});
    added = true;
    EXPECT_EQ(detect_project_names(), c.expected);
  }
}

TEST_F(RealGit, StartUpRecordsTheProjectInTheRecord) {
  if (!available_) GTEST_SKIP() << "covered by MissingGit.QuietResults";
  testing::TempHome home;
  make_repo();
  git({"-C", text_of(work_dir()), "remote", "add", "origin", "git@example.com:team/tool.git"});
  const auto path = flat_info_path("alpha");
  std::filesystem::create_directories(path.parent_path());
  write_text(path, serialize_info(new_info_record("alpha", "msg", 4242, "s-1", PerchState::Listener,
                                                  std::nullopt, std::nullopt))
                       .value());
  // detect_project_names takes no folder and works from the current one, so the working directory
  // must be the repository before the update below.
  ScopedCwd cwd(work_dir());
  const std::string before = utc_stamp();
  ASSERT_TRUE(update_project_history(flat_info_path("alpha"), detect_project_names(), git_branch(work_dir())));
  const std::string after = utc_stamp();
  // The typed read still accepts the record, and it holds both names with the branch.
  auto info = parse_info(read_text(path));
  ASSERT_TRUE(info) << info.message();
  ASSERT_EQ(info->project_history.size(), 2u);
  // Both names are new to the record, so they are appended in the order detected, folder before
  // origin, and share the one branch. Each has equal first and last stamps, which must lie between
  // the two taken around the call.
  for (std::size_t i = 0; i < 2; ++i) {
    const ProjectHistoryEntry& e = info->project_history[i];
    EXPECT_EQ(e.name, i == 0 ? "work" : "tool");
    EXPECT_EQ(e.branch, "feature/x");
    EXPECT_EQ(e.first_seen, e.last_seen);
    EXPECT_GE(e.first_seen, before);
    EXPECT_LE(e.first_seen, after);
  }
}

}  // namespace
}  // namespace lark
