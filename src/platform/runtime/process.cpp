#include "platform/runtime/process.h"

#include <csignal>

namespace runtime {

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace runtime
