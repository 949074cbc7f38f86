/*
 * Prepares the process before GoogleTest parses the arguments and runs the tests.
 */
#include <gtest/gtest.h>

#include "platform/console.h"

int main(int argc, char** argv) {
  lark::platform::prepare_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
