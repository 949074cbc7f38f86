/*
 * Checks that same_file and file_identity go by the file on disk, not by its path or content. One
 * test compares many spellings of a path, one follows a symbolic link, and one replaces a file
 * under an unchanged name.
 */
#include "platform/file_identity.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace lark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SameFile, ComparesWhichFileIsNamedNotThePathText) {
  TempDir dir("lark-same");
  fs::create_directories(dir / "sub");
  testing::write_text(dir / "f", "x");
  testing::write_text(dir / "g", "x");
  fs::create_hard_link(dir / "f", dir / "sub" / "hard");
  fs::copy_file(dir / "f", dir / "copy");
  const fs::path d = dir.path();
  struct Case {
    const char* name;
    fs::path a;
    fs::path b;
    bool same;
  };
  // Equal text is not enough: a path that names no file is not even the same as itself. Files with
  // equal content stay different, while a hard link is the same file under a second name.
  const Case cases[] = {
      {"identical", d / "f", d / "f", true},
      {"dot component", d / "." / "f", d / "f", true},
      {"dot-dot component", d / "sub" / ".." / "f", d / "f", true},
      {"hard link", d / "sub" / "hard", d / "f", true},
      {"folder", d / "sub" / "..", d, true},
      {"same content, other file", d / "f", d / "g", false},
      {"copy", d / "f", d / "copy", false},
      {"both missing, same text", d / "none", d / "none", false},
      {"one side missing", d / "f", d / "none", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::same_file(c.a, c.b), c.same) << c.name;
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(platform::same_file(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

TEST(SameFile, FollowsSymbolicLinks) {
  TempDir dir("lark-same-link");
  testing::write_text(dir / "target", "x");
  std::error_code ec;
  fs::create_symlink(dir / "target", dir / "link", ec);
  if (ec) GTEST_SKIP() << "cannot create a symbolic link here: " << ec.message();
  EXPECT_TRUE(platform::same_file(dir / "link", dir / "target"));
}

// A file replaced by another under its name is another file, even at the same path.
TEST(FileIdentity, ChangesWhenTheFileIsReplaced) {
  TempDir dir("lark-identity");
  testing::write_text(dir / "f", "old");
  const auto before = platform::file_identity(dir / "f");
  ASSERT_TRUE(before);
  // Both files exist side by side before the rename, so they cannot share an identity; a file
  // system may reuse that of a deleted file.
  testing::write_text(dir / "new", "new");
  fs::rename(dir / "new", dir / "f");
  const auto after = platform::file_identity(dir / "f");
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);
}

}  // namespace
}  // namespace lark
