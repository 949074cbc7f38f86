/*
 * Checks how an agent id, with or without a parent hint, becomes a folder below the aviary. The
 * ending of the id decides its kind, and the kind decides whether the perch lies directly in the
 * aviary or in the "nested" folder of a parent. That parent is the id without its last suffix
 * unless a hint names another. Tests that build paths first set up a temporary home, because
 * perch_path finds the home by itself; parent inference works on the text alone.
 */
#include <gtest/gtest.h>

#include "runtime/fatal.h"
#include "store/perch_path.h"
#include "support/test_support.h"

namespace lark {
namespace {

// Only the last suffix counts, and it is taken off once: alpha-psyche-w2 is a Worker under
// alpha-psyche, which itself stands directly in the aviary here, not under alpha. A suffix needs
// text before it, lower case and, for workers, digits up to the end, so -w7, alpha-W3, alpha-w and
// alpha-w3x all count as Self_.
TEST(PerchPath, ExamplesWithoutHint) {
  testing::TempHome home;
  const auto aviary = home.home() / "aviary";
  struct Case {
    const char* id;
    PerchKind kind;
    std::vector<std::string> below;  // path components below the aviary
  } cases[] = {
      {"alpha", PerchKind::Self_, {"alpha"}},
      {"alpha-psyche", PerchKind::Psyche, {"alpha", "nested", "alpha-psyche"}},
      {"alpha-w3", PerchKind::Worker, {"alpha", "nested", "alpha-w3"}},
      {"alpha-psyche-w2", PerchKind::Worker, {"alpha-psyche", "nested", "alpha-psyche-w2"}},
      {"alpha-w3-psyche", PerchKind::Psyche, {"alpha-w3", "nested", "alpha-w3-psyche"}},
      {"alpha-w1-w2", PerchKind::Worker, {"alpha-w1", "nested", "alpha-w1-w2"}},
      {"alpha-spine", PerchKind::Spine, {"alpha-spine"}},
      {"alpha-touch", PerchKind::Touch, {"alpha-touch"}},
      {"alpha-w", PerchKind::Self_, {"alpha-w"}},
      {"alpha-w3x", PerchKind::Self_, {"alpha-w3x"}},
      {"alpha-W3", PerchKind::Self_, {"alpha-W3"}},
      {"alpha-PSYCHE", PerchKind::Self_, {"alpha-PSYCHE"}},
      {"-w7", PerchKind::Self_, {"-w7"}},
      {"-psyche", PerchKind::Self_, {"-psyche"}},
      {"-spine", PerchKind::Self_, {"-spine"}},
      {"-touch", PerchKind::Self_, {"-touch"}},
      {"x-spine-w4", PerchKind::Worker, {"x-spine", "nested", "x-spine-w4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Kinds are compared by name so that a failure prints words, and the std::string makes it a
    // comparison of text.
    EXPECT_EQ(perch_kind_name(classify_agent_id(c.id)), std::string(perch_kind_name(c.kind)));
    std::filesystem::path expected = aviary;
    for (const auto& part : c.below) expected /= part;
    EXPECT_EQ(perch_path(c.id), expected);
    EXPECT_EQ(perch_info_path(c.id), expected / "info.json");
    EXPECT_EQ(perch_ready_path(c.id), expected / "ready");
  }
}

TEST(PerchPath, ParentInference) {
  EXPECT_EQ(infer_parent_id("alpha-psyche", PerchKind::Psyche), "alpha");
  EXPECT_EQ(infer_parent_id("alpha-w1-w2", PerchKind::Worker), "alpha-w1");
  EXPECT_EQ(infer_parent_id("alpha", PerchKind::Self_), std::nullopt);
  EXPECT_EQ(infer_parent_id("alpha-spine", PerchKind::Spine), std::nullopt);
  // The kind passed in is not taken on trust: an id that lacks the matching suffix, here a worker
  // without digits, has no parent.
  EXPECT_EQ(infer_parent_id("alpha-w", PerchKind::Worker), std::nullopt);
  EXPECT_EQ(infer_parent_id("alpha", PerchKind::Psyche), std::nullopt);
}

// A Self_ or Spine perch has no parent folder to replace, so the hint beta leaves alpha and
// alpha-spine where they were.
TEST(PerchPath, HintReplacesParentOnlyForChildren) {
  testing::TempHome home;
  const auto aviary = home.home() / "aviary";
  EXPECT_EQ(perch_path("alpha-w3", "beta"), aviary / "beta" / "nested" / "alpha-w3");
  EXPECT_EQ(perch_path("alpha", "beta"), aviary / "alpha");
  EXPECT_EQ(perch_path("alpha-spine", "beta"), aviary / "alpha-spine");
  // A hint is an agent id like any other: an empty one would put the perch in the aviary's
  // own "nested" folder.
  EXPECT_THROW(perch_path("alpha-psyche", ""), FatalError);
  // Info and ready follow the hint; the hint-less perch (spool, idle marker) stays inferred.
  EXPECT_EQ(perch_info_path("alpha-w3", "beta"), aviary / "beta" / "nested" / "alpha-w3" / "info.json");
  // No call remembers an earlier hint, so one id can name two folders, under beta with the hint
  // and under alpha without it.
  EXPECT_EQ(perch_path("alpha-w3"), aviary / "alpha" / "nested" / "alpha-w3");
}

}  // namespace
}  // namespace lark
