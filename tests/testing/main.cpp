// The main of every test program: what the program's own main does first,
// then GoogleTest. A race-detector build first fills the HTTP library's
// statics (see fill_http_library_statics).
#include <gtest/gtest.h>

#include "process/process.hpp"
#include "testing/loopback_server.hpp"

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
#if defined(__SANITIZE_THREAD__)
  ravlin::testing::fill_http_library_statics();
#endif
  return RUN_ALL_TESTS();
}
