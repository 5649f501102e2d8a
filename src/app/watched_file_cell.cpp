// WATCHED_FILE, created once from APP_HANDLE and leaked.
#include "app/watched_file_cell.h"

#include <mutex>

#include "app/app_handle.h"

namespace app {

std::unique_ptr<glentfile::WatchedFileHolder> new_watched_file() {
  auto handle = APP_HANDLE().require();
  return std::make_unique<glentfile::WatchedFileHolder>(
      glentfile::make_watched_file(std::move(handle)));
}

glentfile::WatchedFileHolder& WATCHED_FILE() {
  // Leaked on purpose: it lives until the process ends, detached threads included.
  static std::mutex creation;
  static glentfile::WatchedFileHolder* holder = nullptr;
  std::lock_guard lock(creation);
  if (holder == nullptr) holder = new_watched_file().release();
  return *holder;
}

}  // namespace app
