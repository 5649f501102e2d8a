// APP_HANDLE: the process-wide, set-once cell holding the shell's application handle.
#pragma once

#include <atomic>

#include "platform/shell/shell.h"

namespace app {

class AppHandleCell {
 public:
  /// Stores `handle` when the cell is empty; leaves a filled cell unchanged. Returns whether
  /// this call filled it.
  bool fill(shell::AppHandle handle);

  /// The handle, or an empty handle while the cell is unfilled. Any thread, no lock.
  shell::AppHandle get() const;

  /// The handle; fatal for the caller while the cell is unfilled.
  shell::AppHandle require() const;

 private:
  std::atomic<const shell::AppHandle*> handle_{nullptr};
};

/// The one cell of the process (never destroyed).
AppHandleCell& APP_HANDLE();

}  // namespace app
