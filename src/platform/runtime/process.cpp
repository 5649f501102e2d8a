#include "platform/runtime/process.h"

#include <sys/resource.h>

#include <csignal>

namespace runtime {

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // left as it was when refused
}

}  // namespace runtime
