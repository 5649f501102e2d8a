#include "platform/runtime/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "open_file_limit.h"

namespace {

// In a child with the default disposition restored, a write to a pipe whose reader is gone
// must fail with EPIPE rather than end the process.
TEST(Process, BrokenPipeFailsTheWriteInsteadOfEndingTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    runtime::ignore_broken_pipes();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::close(fds[0]);
    const char byte = 'x';
    const bool epipe = ::write(fds[1], &byte, 1) < 0 && errno == EPIPE;
    ::_exit(epipe ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, OpenFileLimitIsRaisedToTheHardOne) {
  const auto lowered = test_support::lower_open_file_limit(64);
  if (!lowered) GTEST_SKIP() << "hard open-file limit below 64";
  runtime::raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, lowered->rlim_max);
  EXPECT_EQ(raised.rlim_max, lowered->rlim_max);
}

}  // namespace
