// The file-choice listener: the native dialog, then the chosen file becomes the watched one.
#include "app/app_handle.h"
#include "app/listeners.h"
#include "app/watched_file_cell.h"
#include "glentfile/file_choice.h"
#include "platform/text/utf8.h"

namespace app {

void on_select_file(const shell::PageEvent&) {
  const auto handle = APP_HANDLE().require();
  const auto chosen =
      handle->pick_file(shell::FileFilter{.name = "Glent file", .extensions = {"dvw", "vsm"}});
  if (!chosen) return;
  {
    auto holder = WATCHED_FILE().lock();
    glentfile::set_watched_file(*holder, *chosen, glentfile::kSenderTimings);
  }
  // A name that is not valid UTF-8 is shown with U+FFFD in place of its bad bytes.
  announce_file_name(text::file_name_lossy(*chosen));
}

}  // namespace app
