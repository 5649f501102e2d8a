// What the match program and others do to a served file while it is being sent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

/// Overwrites the file's bytes from the start without truncating it, as the match program
/// saves (same inode, same size when `content` is as long).
void rewrite_in_place(const std::filesystem::path& path, const std::string& content);

struct FileChange {
  const char* label;
  std::function<void(const std::filesystem::path&, std::size_t size)> apply;
  bool changes_the_open_file;  // not only what the name points to
};

/// Saved in place, grown, shrunk, renamed over, deleted.
const std::vector<FileChange>& file_changes();

}  // namespace test_support
