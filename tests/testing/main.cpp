// The main of every test program: what the program's own main does first,
// then GoogleTest.
#include <gtest/gtest.h>

#include "process/process.hpp"

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
