#include "platform/runtime/fatal.h"

namespace runtime {

void fatal(std::string_view reason) {
  throw Fatal(std::string(reason));
}

void run_guarded(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    // The fault ends this thread or task only; the rest of the process goes on.
  }
}

}  // namespace runtime
