// inotify for the served file: a watch on the file itself (the inode the path names when it
// is watched) and one on its folder, which sees the name replaced or removed.
#include "local_share/change_notices.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace local_share {

namespace {

constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

}  // namespace

ChangeNotices::ChangeNotices() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool ChangeNotices::watch(const std::filesystem::path& path) {
  if (fd_.get() < 0) return false;
  if (folder_watch_ < 0) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    folder_watch_ = ::inotify_add_watch(fd_.get(), folder.c_str(), kFolderEvents);
    name_ = path.filename().string();
  }
  // The same inode keeps its watch; a new one (renamed over) gets one of its own, and the
  // old file's notices no longer count.
  const int watched = ::inotify_add_watch(fd_.get(), path.c_str(), kFileEvents);
  if (file_watch_ >= 0 && watched != file_watch_) ::inotify_rm_watch(fd_.get(), file_watch_);
  file_watch_ = watched;
  return watching();
}

bool ChangeNotices::take() {
  if (fd_.get() < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: none left
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changed = true;
      } else if (event.wd == file_watch_ && event.wd >= 0) {
        changed = true;
        if (event.mask & IN_IGNORED) file_watch_ = -1;
      } else if (event.wd == folder_watch_ && event.wd >= 0) {
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          changed = true;
          if (event.mask & IN_IGNORED) folder_watch_ = -1;
          if (event.mask & IN_MOVE_SELF) {
            ::inotify_rm_watch(fd_.get(), folder_watch_);
            folder_watch_ = -1;
          }
        } else if ((event.mask & kNameEvents) && event.len > 0 && name_ == name) {
          changed = true;
        }
      }
    }
  }
  return changed;
}

}  // namespace local_share
