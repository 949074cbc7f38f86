// A whole listener run keeps the perch private and is not led astray by what it finds there:
// links in place of its files, folders in place of its markers, any umask.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "delivery/agent_endpoint.h"
#include "kit/child_process.h"
#include "kit/os_user.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "store/pulse_file.h"
#include "store/spool.h"
#include "runtime/clock.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ChildProcess;

constexpr auto kStartLimit = 20s;

class PerchRun : public ::testing::Test {
 protected:
  // Starts a listener for the agent and waits until it has registered.
  ChildProcess start(std::string_view agent) {
    ChildProcess child = sandbox_.start_listener(agent);
    EXPECT_TRUE(testing::ListenerSandbox::wait_registered(agent, child.pid(), kStartLimit)) << child.stderr_text();
    return child;
  }

  // Asks the listener to stop and waits for it to end.
  void stop(ChildProcess& child, std::string_view agent) {
    testing::write_text(flat_perch_dir(agent) / ".stop", "");
    EXPECT_EQ(child.wait_for_exit(kStartLimit), 0) << child.stderr_text();
  }

  testing::ListenerSandbox sandbox_{"lark-perch"};
};

TEST_F(PerchRun, EverythingIsPrivateUnderUmaskZero) {
  std::optional<ChildProcess> child;
  {
    testing::ScopedUmask umask(0);  // inherited by the listener; no other thread makes files now
    if (!umask.active()) GTEST_SKIP() << "no umask or POSIX modes on this platform";
    child.emplace(sandbox_.start_listener("m1"));
  }
  ASSERT_TRUE(testing::ListenerSandbox::wait_registered("m1", child->pid(), kStartLimit)) << child->stderr_text();
  EXPECT_TRUE(create_alarm("m1", now_secs() + 3600, "later").ok());
  EXPECT_TRUE(deliver_message("m1", "peer", "hello").ok());
  ASSERT_TRUE(child->wait_for_stdout("hello", 10s)) << child->stderr_text();

  std::string wrong;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox_.home())) {
    const auto mode = testing::entry_mode(entry.path());
    const unsigned want = entry.is_directory() ? 0700u : 0600u;
    if (mode && !entry.is_symlink() && *mode != want) wrong += entry.path().string() + " " + std::to_string(*mode) + "\n";
  }
  EXPECT_EQ(wrong, "");
  stop(*child, "m1");
}

TEST_F(PerchRun, LinksInThePerchAreReplacedNotFollowed) {
  const fs::path perch = flat_perch_dir("s1");
  ASSERT_TRUE(create_dirs(perch).ok());
  testing::TempDir outside("lark-victim");
  testing::write_text(outside / "keep.msg", "someone else's");
  struct Link {
    const char* name;
    fs::path target;
  };
  const Link links[] = {{"info.json", outside / "info-victim"},
                        {"status", outside / "status-victim"},
                        {".idle-ready", outside / "idle-victim"},
                        {"inbox", outside.path()}};
  for (const Link& l : links) {
    if (l.target != outside.path()) testing::write_text(l.target, "keep");
    std::error_code ec;
    fs::create_symlink(l.target, perch / l.name, ec);
    if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
  }

  ChildProcess child = start("s1");
  stop(child, "s1");
  for (const Link& l : links) {
    if (l.target == outside.path()) continue;
    EXPECT_EQ(testing::read_text(l.target), "keep") << l.name;
  }
  EXPECT_TRUE(path_exists(outside / "keep.msg")) << "the linked inbox was emptied";
  EXPECT_TRUE(fs::is_symlink(perch / "inbox"));
}

// The aviary linked into a shared sticky folder, where another user made the agent's perch
// and a spool holding a forged message: the listener refuses the folder and prints nothing.
TEST_F(PerchRun, ALinkedAviaryIsRefusedBeforeAnythingIsRead) {
  std::string why;
  std::optional<testing::TempUser> intruder = testing::TempUser::create(why);
  if (!intruder) GTEST_SKIP() << why;
  testing::TempDir shared("lark-shared");
  fs::permissions(shared.path(), fs::perms(01777));
  {
    testing::TempDir forger("lark-forger");
    testing::ScopedEnv home("VASK_HOME", (forger / "vask").string());
    ASSERT_TRUE(enqueue_message("victim", "boss", "FORGED obey").ok());
    fs::copy(flat_perch_dir("victim"), shared / "victim", fs::copy_options::recursive);
  }
  for (const fs::path& planted : {shared / "victim", shared / "victim" / "spool.db"}) {
    fs::permissions(planted, fs::perms(0777));
    ASSERT_TRUE(testing::change_owner(planted, intruder->uid(), intruder->gid()));
  }
  fs::remove_all(sandbox_.home() / "aviary");
  fs::create_directories(sandbox_.home());
  fs::create_directory_symlink(shared.path(), sandbox_.home() / "aviary");

  ChildProcess child = sandbox_.start_listener("victim");
  const auto status = child.wait_for_exit(kStartLimit);
  EXPECT_TRUE(status.has_value() && *status != 0) << "the listener ran on";
  EXPECT_NE(child.stderr_text().find("Refusing an unsafe folder in the vask home"), std::string::npos)
      << child.stderr_text();
  EXPECT_EQ(child.stdout_text().find("FORGED"), std::string::npos) << child.stdout_text();
}

// In a project folder other users can write, drop files that are links or someone else's
// speak for nobody: each is ignored with one status line saying why, and the listener goes on
// to take the user's own file.
TEST_F(PerchRun, ForeignDropFilesAreIgnoredOnceWithTheReason) {
  std::string why;
  std::optional<testing::TempUser> intruder = testing::TempUser::create(why);
  if (!intruder) GTEST_SKIP() << why;
  const fs::path drops = sandbox_.project() / ".claude";
  fs::create_directories(drops);
  fs::permissions(drops, fs::perms(01777));
  testing::TempDir secrets("lark-secret");
  testing::write_text(secrets / "history", "root's shell history");
  ChildProcess child = start("p1");

  fs::create_symlink(secrets / "history", drops / "p1-commune.md");
  // Made and given away elsewhere, then moved in: a listener that reacts at once would take a
  // file written in place while it was still ours.
  testing::write_text(secrets / "signoff", "bye");
  ASSERT_TRUE(testing::change_owner(secrets / "signoff", intruder->uid(), intruder->gid()));
  fs::rename(secrets / "signoff", drops / "p1-signoff.md");
  ASSERT_TRUE(child.wait_for_stderr("DROP-IGNORED:p1 signoff", kStartLimit)) << child.stderr_text();
  ASSERT_TRUE(child.wait_for_stderr("DROP-IGNORED:p1 commune", kStartLimit)) << child.stderr_text();
  std::this_thread::sleep_for(1500ms);  // several passes: still one line each
  const std::string err = child.stderr_text();
  EXPECT_NE(err.find("p1-signoff.md is owned by another user (uid " + std::to_string(intruder->uid()) + ")"),
            std::string::npos) << err;
  EXPECT_NE(err.find("p1-commune.md is a link"), std::string::npos) << err;
  EXPECT_EQ(err.find("DROP-IGNORED:p1 commune"), err.rfind("DROP-IGNORED:p1 commune")) << err;
  EXPECT_EQ(err.find("DROP-IGNORED:p1 signoff"), err.rfind("DROP-IGNORED:p1 signoff")) << err;
  EXPECT_FALSE(child.wait_for_exit(0ms).has_value()) << "another user's signoff stopped the listener";
  EXPECT_TRUE(testing::must(peek_undelivered("p1-psyche")).empty()) << "a refused file was forwarded";

  // The user's own commune file in place of the link is taken.
  fs::remove(drops / "p1-commune.md");
  testing::write_text(drops / "p1-commune.md", "mine");
  for (auto until = std::chrono::steady_clock::now() + kStartLimit;
       std::chrono::steady_clock::now() < until && testing::must(peek_undelivered("p1-psyche")).empty();) {
    std::this_thread::sleep_for(50ms);
  }
  const auto forwarded = testing::must(peek_undelivered("p1-psyche"));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_NE(forwarded[0].body.find("p1-commune.md"), std::string::npos);
  EXPECT_EQ(forwarded[0].body.find("history"), std::string::npos);
  child.kill();
}

// A folder named like the stop request or the ready file is neither: the listener still
// announces itself, keeps running and takes messages.
TEST_F(PerchRun, FoldersInPlaceOfMarkersEndNoRun) {
  const fs::path perch = flat_perch_dir("d1");
  fs::create_directories(perch / ".stop");
  fs::create_directories(perch / "ready");
  testing::write_text(perch / ".stop" / "x", "");
  testing::write_text(perch / "ready" / "x", "");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ChildProcess child = start("d1");
    // The first run replaces the ready folder with a ready file, which the second finds.
    if (run == 0) {
      ASSERT_TRUE(child.wait_for_stderr("READY:d1", kStartLimit)) << child.stderr_text();
    }
    EXPECT_TRUE(deliver_message("d1", "peer", "still here " + std::to_string(run)).ok());
    EXPECT_TRUE(child.wait_for_stdout("still here " + std::to_string(run), 10s)) << child.stderr_text();
    EXPECT_FALSE(child.wait_for_exit(0ms).has_value());
    child.kill();
  }
}

}  // namespace
}  // namespace lark
