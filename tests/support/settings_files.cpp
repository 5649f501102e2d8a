// Helpers for tests of the settings folder.
#include "settings_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace test_support {

// The variables are process-wide and overwritten, so they stay in force for later tests in the
// same process until set again.
void isolate_configuration(const std::filesystem::path& folder,
                           std::optional<std::string> pass_phrase) {
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  ::setenv("GLENTFILE_CONFIG", (folder / "no-such-config.json").c_str(), 1);
  if (pass_phrase) {
    ::setenv("GLENTFILE_PASS_PHRASE", pass_phrase->c_str(), 1);
  } else {
    ::unsetenv("GLENTFILE_PASS_PHRASE");
  }
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

nlohmann::json read_json(const std::filesystem::path& file) {
  // Invalid JSON and an unreadable file (read as empty) both give a discarded value instead of an
  // exception.
  return nlohmann::json::parse(read_file(file), nullptr, /*allow_exceptions=*/false);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // A missing path gives 0, the same as a file with no permission bits.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<unsigned>(info.st_mode) & 0777u;
}

std::vector<std::string> entries_starting_with(const std::filesystem::path& folder,
                                               const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  // An error opening the folder leaves the iterator at its end, so a missing folder gives an empty
  // list; names come in no sorted order.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

}  // namespace test_support
