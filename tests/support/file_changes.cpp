/*
 * Lists ways a file can change while it is being served, each a labelled action on the path plus
 * whether it alters the already open file. Writing in place or resizing changes that file itself;
 * renaming over or deleting only changes what the path names.
 */
#include "file_changes.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace test_support {

void rewrite_in_place(const std::filesystem::path& path, const std::string& content) {
  // Without O_TRUNC, shorter content leaves the old tail in place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open for rewrite");
  const bool written =
      ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
  ::close(fd);
  // Closes the descriptor before throwing on a short write.
  if (!written) throw std::runtime_error("rewrite");
}

const std::vector<FileChange>& file_changes() {
  static const std::vector<FileChange> changes = {
      {"saved in place",
       [](const std::filesystem::path& path, std::size_t size) {
         rewrite_in_place(path, std::string(size, 'n'));
       },
       true},
      {"grows",
       [](const std::filesystem::path& path, std::size_t) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "more";
       },
       true},
      {"shrinks",
       [](const std::filesystem::path& path, std::size_t size) {
         // Cuts the file to a third, e.g. 300 bytes become 100.
         std::filesystem::resize_file(path, size / 3);
       },
       true},
      {"renamed over",
       [](const std::filesystem::path& path, std::size_t size) {
         const std::filesystem::path fresh = path.string() + ".new";
         std::ofstream(fresh, std::ios::binary) << std::string(size, 'r');
         // The rename puts a new file under the path, while an open descriptor keeps reading the
         // old one.
         std::filesystem::rename(fresh, path);
       },
       false},
      {"deleted",
       [](const std::filesystem::path& path, std::size_t) { std::filesystem::remove(path); },
       false},
  };
  return changes;
}

}  // namespace test_support
