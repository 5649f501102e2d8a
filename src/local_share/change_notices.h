// The kernel's change notices (inotify) for the served path: writes to and attribute changes
// of the file it names, and that name being created, moved or deleted in its folder.
#pragma once

#include <filesystem>
#include <string>

#include "local_share/live_file.h"

namespace local_share {

/// One inotify instance watching one path; not thread-safe (its owner locks around it).
class ChangeNotices {
 public:
  /// Without inotify (no instance could be made) nothing is ever watched.
  ChangeNotices();

  /// Watches the file `path` names now, and its folder for the name; false when either
  /// can't be watched (a missing file, no watches left).
  bool watch(const std::filesystem::path& path);

  /// Whether both the file and its folder are watched, so that no change can go unnoticed.
  bool watching() const { return file_watch_ >= 0 && folder_watch_ >= 0; }

  /// Reads the notices that have come; true when any of them could mean other bytes under the
  /// path (also when notices were lost, or a watch ended).
  bool take();

 private:
  UniqueFd fd_;
  int file_watch_ = -1;
  int folder_watch_ = -1;
  std::string name_;  // of the file in its folder
};

}  // namespace local_share
