// The program's window with a test page beside the real assets: the window tests drive it
// and read what its page and listeners report, one JSON line each, on stdout.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/app_spec.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/page_assets.h"

namespace gtk_shell {
// Generated beside the page tables: the test page.
std::span<const assets::EmbeddedAsset> test_assets();
}  // namespace gtk_shell

namespace {

void report(const std::string& line) {
  static std::mutex* const mutex = new std::mutex;
  std::lock_guard lock(*mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto context = app::make_app_spec();
  static std::vector<assets::EmbeddedAsset> table;
  for (const auto& asset : gtk_shell::page_assets()) table.push_back(asset);
  for (const auto& asset : gtk_shell::test_assets()) table.push_back(asset);
  context.assets = table;
  if (const char* page = std::getenv("WINDOW_HOST_PAGE")) context.window.page = page;
  context.setup = [](const shell::AppHandle& handle) {
    handle->listen("report",
                   [](const shell::PageEvent& event) { report(event.payload.value_or("null")); });
    // The page asks for a back-end event; it comes from a worker thread, as in the program.
    handle->listen("echo_request", [handle](const shell::PageEvent& event) {
      handle->emit_all("echo", glentfile::MessagePayload{event.payload.value_or("")});
    });
    handle->listen("ask_request", [handle](const shell::PageEvent&) {
      const bool yes =
          handle->ask({"Overwrite?", "The file my_file.dvw exists.", "Yes_please", "No_thanks"});
      report(yes ? R"({"kind":"answer","yes":true})" : R"({"kind":"answer","yes":false})");
    });
  };
  if (!gtk_shell::run(context)) std::_Exit(EXIT_FAILURE);
  std::_Exit(EXIT_SUCCESS);
}
