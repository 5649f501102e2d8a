// Helpers for tests of the settings folder: a configuration that reads nothing of the real
// user's, and direct looks at the files.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

/// Points the configuration at `folder` before its first use: no configuration file, no
/// pass phrase from the environment unless `pass_phrase` is given.
void isolate_configuration(const std::filesystem::path& folder,
                           std::optional<std::string> pass_phrase = std::nullopt);

/// The file's bytes; empty when it can't be read.
std::string read_file(const std::filesystem::path& file);

/// The file's JSON; discarded when it is no JSON.
nlohmann::json read_json(const std::filesystem::path& file);

/// Permission bits (0777 mask) of a file or folder.
unsigned mode_of(const std::filesystem::path& path);

/// Names of the entries of `folder` that start with `prefix`.
std::vector<std::string> entries_starting_with(const std::filesystem::path& folder,
                                               const std::string& prefix);

}  // namespace test_support
