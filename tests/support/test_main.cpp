// The main() of every test executable. Code under test leaves detached threads running (the
// update check, upload workers, check loops), as the program does; like the program, a test
// process ends without running static destructors under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/runtime/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  runtime::ignore_broken_pipes();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that would run at exit: run it here.
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) std::_Exit(1);
#endif
  std::_Exit(result);
}
