/*
 * Sends one message event through the shell, making a missing handle or emit operation fatal.
 */
#include "platform/shell/shell.h"

#include "platform/runtime/fatal.h"

namespace shell {

void emit(const AppHandle& handle, std::string_view event, std::string message) {
  if (!handle || !handle->emit_all) runtime::fatal("no shell to emit through");
  handle->emit_all(event, MessagePayload{std::move(message)});
}

}  // namespace shell
