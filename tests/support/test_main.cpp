// The main() of every test executable. Code under test leaves detached threads running (the
// update check, upload workers, check loops), as the program does; like the program, a test
// process ends without running static destructors under them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/runtime/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#if defined(GLENTFILE_TEST_PORT_LOCK)
// Tests of this executable bind port 7474, which other runs on this machine use too: the
// process holds the machine-wide lock file while it runs tests (till it ends), not while it
// only lists them.
void hold_port_lock() {
  const int fd = ::open(GLENTFILE_TEST_PORT_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(GLENTFILE_TEST_PORT_LOCK);
    std::_Exit(1);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::perror(GLENTFILE_TEST_PORT_LOCK);
      std::_Exit(1);
    }
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  runtime::ignore_broken_pipes();
  testing::InitGoogleTest(&argc, argv);
#if defined(GLENTFILE_TEST_PORT_LOCK)
  if (!GTEST_FLAG_GET(list_tests)) hold_port_lock();
#endif
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that would run at exit: run it here.
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) std::_Exit(1);
#endif
  std::_Exit(result);
}
