// The files of the vask home belong to the user alone: private modes whatever the umask, no
// writing through links, no waiting on FIFOs, and no home that someone else can change.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "delivery/agent_endpoint.h"
#include "kit/os_user.h"
#include "platform/fs.h"
#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/info_record.h"
#include "store/perch_markers.h"
#include "store/perch_path.h"
#include "store/pulse_file.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every folder below (and including) the home must be 0700 and every file 0600; links are
// not lark's and are skipped. Gives one line per entry that is not.
std::string modes_not_private(const fs::path& home) {
  std::string wrong;
  auto check = [&](const fs::path& p) {
    const auto mode = testing::entry_mode(p);
    if (!mode) return;
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) return;
    const unsigned want = fs::is_directory(st) ? 0700u : 0600u;
    if (*mode != want) wrong += p.string() + " has mode " + std::to_string(*mode) + "\n";
  };
  check(home);
  for (const auto& entry : fs::recursive_directory_iterator(home)) check(entry.path());
  return wrong;
}

TEST(PrivateFiles, EveryFolderAndFileIsPrivateUnderUmaskZero) {
  testing::TempDir root("lark-private");
  testing::ScopedEnv home_env("VASK_HOME", (root.path() / "vask").string());
  testing::ScopedUmask umask(0);
  if (!umask.active()) GTEST_SKIP() << "no umask or POSIX modes on this platform";

  const fs::path perch = perch_path("agent-a");
  ASSERT_TRUE(enqueue_message("agent-a", "b", "first").ok());
  // Connections kept open keep SQLite's side files in place while the tree is looked at.
  SqliteDb spool = testing::must(open_spool(perch));
  ASSERT_TRUE(enqueue_message("agent-a", "b", "second").ok());
  ASSERT_TRUE(register_agent("agent-a", "127.0.0.1:9", aviary_dir()).ok());
  SqliteDb registry = testing::must(open_registry(aviary_dir()));
  ASSERT_TRUE(registry.exec("SELECT 1 FROM agents").ok());
  EXPECT_TRUE(create_alarm("agent-a", now_secs() + 600, "later").ok());
  mark_idle("agent-a");
  ASSERT_TRUE(write_atomic(perch / "info.json", "{}").ok());

  ASSERT_TRUE(path_exists(spool_file(perch).string() + "-wal"));
  ASSERT_TRUE(path_exists(pulse_lock_path(pulse_file_path("agent-a"))));
  EXPECT_EQ(modes_not_private(root.path() / "vask"), "");
}

TEST(PrivateFiles, ExistingFilesAndFoldersOfOursAreMadePrivate) {
  testing::TempDir root("lark-private");
  const fs::path home = root.path() / "vask";
  fs::create_directories(home / "aviary" / "agent-a");
  testing::write_text(home / "aviary" / "agent-a" / "spool.db", "");
  fs::permissions(home, fs::perms(0755));
  fs::permissions(home / "aviary", fs::perms(0755));
  fs::permissions(home / "aviary" / "agent-a", fs::perms(0755));
  fs::permissions(home / "aviary" / "agent-a" / "spool.db", fs::perms(0644));
  testing::ScopedEnv home_env("VASK_HOME", home.string());
  if (!testing::entry_mode(home)) GTEST_SKIP() << "no POSIX modes on this platform";

  ASSERT_TRUE(enqueue_message("agent-a", "b", "hi").ok());
  EXPECT_EQ(modes_not_private(home), "");
}

// A home that someone else owns or may write could have its files read, replaced or linked
// elsewhere: using it is a fatal error that names it.
TEST(PrivateFiles, UnsafeHomeIsFatalAndNamed) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> spoil;  // false: cannot be arranged here
  };
  const Case cases[] = {
      {"writable by its group", [](const fs::path& h) { fs::permissions(h, fs::perms(0770)); return true; }},
      {"writable by everyone", [](const fs::path& h) { fs::permissions(h, fs::perms(0757)); return true; }},
      {"owned by another user", [](const fs::path& h) { return testing::change_owner(h, 54321, 54321); }},
  };
  if (!testing::entry_mode(fs::temp_directory_path())) GTEST_SKIP() << "no POSIX owners or modes here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("lark-unsafe-home");
    const fs::path home = root.path() / "vask";
    fs::create_directories(home);
    fs::permissions(home, fs::perms(0700));
    if (!c.spoil(home)) {
      std::printf("[  SKIPPED ] %s: changing an owner needs root\n", c.name);
      continue;
    }
    testing::ScopedEnv home_env("VASK_HOME", home.string());
    try {
      (void)aviary_dir();
      ADD_FAILURE() << "the unsafe home was used";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message(), "Refusing an unsafe vask home");
      EXPECT_NE(e.cause().find(home.string()), std::string::npos) << e.cause();
    }
    EXPECT_FALSE(path_exists(home / "aviary"));
  }
}

// Every folder lark uses below the home is its user's own: one reached through a link or owned
// by someone else is refused before anything is read or written in it, whatever the intruder
// left there. The intruder is a real second user who owns the planted folders and files.
TEST(PrivateFiles, UnsafeFoldersBelowTheHomeAreRefused) {
  std::string why;
  std::optional<testing::TempUser> intruder = testing::TempUser::create(why);
  if (!intruder) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    const char* folder;  // below the home, where the intruder's folder or a link to it goes
    bool link;           // a link to the shared folder, else the intruder's own folder in place
    std::function<void()> use;
  };
  const Case cases[] = {
      {"linked aviary", "aviary", true, [] { (void)enqueue_message("victim", "boss", "hi"); }},
      {"linked pulses", "pulses", true, [] { (void)create_alarm("victim", 4102444800, "x"); }},
      {"linked flat perch", "aviary/victim", true, [] { (void)enqueue_message("victim", "boss", "hi"); }},
      {"foreign flat perch", "aviary/victim", false, [] { (void)enqueue_message("victim", "boss", "hi"); }},
      {"linked parent perch", "aviary/victim", true, [] { (void)enqueue_message("victim-psyche", "boss", "hi"); }},
      {"linked nested folder", "aviary/victim/nested", true, [] { (void)enqueue_message("victim-psyche", "b", "hi"); }},
      {"foreign nested perch", "aviary/victim/nested/victim-w1", false, [] { (void)mark_idle("victim-w1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("lark-below-home");
    const fs::path home = root.path() / "vask";
    const fs::path shared = root.path() / "shared";  // a sticky folder every user may write
    fs::create_directories(home);
    fs::permissions(home, fs::perms(0700));
    fs::create_directories(shared / "victim");
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(shared, fs::perms(01777));
    testing::write_text(shared / "victim" / "spool.db", "");
    testing::write_text(shared / "victim.json", "");
    const fs::path folder = home / c.folder;
    fs::create_directories(folder.parent_path());
    std::error_code ec;
    if (c.link) {
      const bool top = std::string_view(c.folder).find('/') == std::string_view::npos;
      fs::create_directory_symlink(top ? shared : shared / "victim", folder, ec);
      ASSERT_FALSE(ec) << ec.message();
    } else {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0777));
      ASSERT_TRUE(testing::change_owner(folder, intruder->uid(), intruder->gid()));
    }
    for (const fs::path& planted : {shared / "victim", shared / "victim" / "spool.db", shared / "victim.json"}) {
      fs::permissions(planted, fs::perms(0777));
      ASSERT_TRUE(testing::change_owner(planted, intruder->uid(), intruder->gid()));
    }
    testing::ScopedEnv home_env("VASK_HOME", home.string());
    try {
      c.use();
      ADD_FAILURE() << "the unsafe folder was used";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message(), "Refusing an unsafe folder in the vask home");
      EXPECT_NE(e.cause().find(folder.string()), std::string::npos) << e.cause();
    }
    EXPECT_EQ(testing::read_text(shared / "victim" / "spool.db"), "");
    EXPECT_EQ(testing::read_text(shared / "victim.json"), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(shared / "victim"), fs::directory_iterator()), 1)
        << "something was made in the intruder's folder";
  }
}

// Folders of ours that others may write are taken back, not refused: nested perches included.
TEST(PrivateFiles, OurFoldersOpenToOthersAreMadePrivate) {
  testing::TempDir root("lark-private");
  const fs::path home = root.path() / "vask";
  const fs::path nested = home / "aviary" / "agent-a" / "nested" / "agent-a-psyche";
  fs::create_directories(nested);
  fs::create_directories(home / "pulses");
  fs::permissions(home, fs::perms(0700));
  for (const fs::path& p : {home / "aviary", home / "pulses", home / "aviary" / "agent-a",
                            home / "aviary" / "agent-a" / "nested", nested}) {
    fs::permissions(p, fs::perms(0777));
  }
  testing::ScopedEnv home_env("VASK_HOME", home.string());
  if (!testing::entry_mode(home)) GTEST_SKIP() << "no POSIX modes on this platform";

  (void)pulse_dir();
  (void)perch_path("agent-a-psyche");
  EXPECT_EQ(modes_not_private(home), "");
}

// Runs the body on a thread of its own; a body that blocks on the FIFO is released after the
// limit and counts as a failure.
bool finishes_without_waiting(const fs::path& fifo, const std::function<void()>& body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, body] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(5s) == std::future_status::ready) return true;
  testing::release_fifo_reader(fifo);
  finished.wait();
  return false;
}

TEST(PrivateFiles, FifosInPlaceOfFilesAreNotWaitedOn) {
  testing::TempHome home;
  const fs::path pulse = pulse_file_path("agent-f");
  const fs::path perch = flat_perch_dir("agent-f");
  ASSERT_TRUE(create_dirs(perch).ok());
  if (!testing::make_fifo(pulse)) GTEST_SKIP() << "no FIFOs on this platform";
  ASSERT_TRUE(testing::make_fifo(perch / "info.json"));

  EXPECT_TRUE(finishes_without_waiting(pulse, [&] { EXPECT_TRUE(load_pulse_file(pulse).entries.empty()); }));
  EXPECT_TRUE(finishes_without_waiting(pulse, [&] { EXPECT_TRUE(create_alarm("agent-f", 4102444800, "later").ok()); }));
  // The alarm replaced the FIFO with a real pulse file.
  EXPECT_EQ(load_pulse_file(pulse).entries.size(), 1u);
  EXPECT_TRUE(finishes_without_waiting(perch / "info.json",
                                       [&] { EXPECT_FALSE(read_listener_pid(perch).has_value()); }));
}

// Each case puts a link where lark writes and checks that the link's target, a file outside
// the home, is left exactly as it was.
TEST(PrivateFiles, NothingIsWrittenThroughALink) {
  struct Case {
    const char* name;
    const char* link;  // below the flat perch of agent-l, or the pulses folder with "pulses/"
    std::function<void()> write;
  };
  testing::TempHome home;
  const fs::path perch = flat_perch_dir("agent-l");
  ASSERT_TRUE(create_dirs(perch).ok());
  const Case cases[] = {
      {"idle marker", ".idle-ready", [] { mark_idle("agent-l"); }},
      {"plain write", "status", [&] { (void)platform::write_file(perch / "status", "STATUS"); }},
      {"whole-file replace", "info.json", [&] { (void)write_atomic(perch / "info.json", "{}"); }},
      {"spool database", "spool.db", [] { (void)enqueue_message("agent-l", "b", "hi"); }},
      {"pulse temporary", "pulses/agent-l.json.tmp", [] { (void)create_alarm("agent-l", 4102444800, "x"); }},
      {"pulse lock", "pulses/agent-l.json.lock", [] { (void)create_alarm("agent-l", 4102444800, "y"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir outside("lark-victim");
    const fs::path victim = outside / "victim";
    testing::write_text(victim, "");  // empty: SQLite would happily make a database of it
    const auto mode_before = testing::entry_mode(victim);
    const std::string link_text = c.link;
    const fs::path link = link_text.rfind("pulses/", 0) == 0 ? pulse_dir() / link_text.substr(7) : perch / c.link;
    std::error_code ec;
    fs::remove(link, ec);  // a real file an earlier case made
    fs::create_symlink(victim, link, ec);
    if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
    c.write();
    EXPECT_EQ(testing::read_text(victim), "");
    EXPECT_EQ(testing::entry_mode(victim), mode_before);
    fs::remove(link, ec);
  }
}

TEST(PrivateFiles, ALinkedInboxIsLeftAlone) {
  testing::TempHome home;
  const fs::path perch = flat_perch_dir("agent-i");
  ASSERT_TRUE(create_dirs(perch).ok());
  testing::TempDir elsewhere("lark-elsewhere");
  testing::write_text(elsewhere / "keep.msg", "someone else's");
  std::error_code ec;
  fs::create_directory_symlink(elsewhere.path(), perch / "inbox", ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();

  EXPECT_TRUE(reset_perch(perch).ok());
  EXPECT_TRUE(path_exists(elsewhere / "keep.msg"));
}

}  // namespace
}  // namespace lark
