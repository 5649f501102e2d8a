// WATCHED_FILE: the process-wide holder of the one watched file's state.
#pragma once

#include <memory>

#include "glentfile/watched_file.h"

namespace app {

/// Creates the value of WATCHED_FILE from APP_HANDLE; fatal while APP_HANDLE is empty.
std::unique_ptr<glentfile::WatchedFileHolder> new_watched_file();

/// The process-wide holder, created on first use; every use while APP_HANDLE is empty is
/// fatal and leaves it uncreated. Lock order: this holder lock first, then the state lock.
glentfile::WatchedFileHolder& WATCHED_FILE();

}  // namespace app
