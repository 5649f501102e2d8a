// The program's entry: run the window, then end the process without static destructors,
// which detached threads could still be using.
#include <cstdlib>

#include "app/run_app.h"
#include "app/setup.h"
#include "platform/http_client/http_client.h"
#include "platform/runtime/process.h"
#include "program/app_spec.h"

namespace app {

void run_app() {
  auto context = make_app_spec();
  context.setup = setup_app;
  if (!gtk_shell::run(context)) std::_Exit(EXIT_FAILURE);
}

}  // namespace app

int main() {
  runtime::ignore_broken_pipes();
  runtime::raise_open_file_limit();
  http_client::global_init();
  app::run_app();
  std::_Exit(EXIT_SUCCESS);
}
