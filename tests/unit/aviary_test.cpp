#include <gtest/gtest.h>

#include "common/aviary.h"
#include "support/test_support.h"

namespace lark {
namespace {

TEST(Aviary, VaskHomeFromEnvironmentCreatesOnlyAviary) {
  testing::TempHome home;
  EXPECT_EQ(aviary_dir(), home.home() / "aviary");
  EXPECT_TRUE(std::filesystem::is_directory(home.home() / "aviary"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / "pulses"));
}

}  // namespace
}  // namespace lark
