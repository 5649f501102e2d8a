// Asking the upload service whether a file of the watched file's name is already stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "glentfile/watched_file.h"
#include "platform/http_client/http_client.h"

namespace glentfile {

enum class FileExistsOutcome : std::uint8_t {
  Absent = 0,
  Present = 1,
  CheckFailed = 2,
  NotChecked = 3
};

struct FileExistsAnswer {
  std::string filename;
  std::string folder;
  FileExistsOutcome outcome = FileExistsOutcome::NotChecked;
  std::uint8_t shared = 99;
};

/// At most two attempts with rotation, then the probe. Called with the state lock free;
/// takes it itself and sends its own "general_status" events. Blocks; each request for at
/// most `timeout`.
FileExistsAnswer check_file_exists_online(
    const StateRef& state, std::chrono::milliseconds timeout = http_client::kDefaultTimeout);

}  // namespace glentfile
