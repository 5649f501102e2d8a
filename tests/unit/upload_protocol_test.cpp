/*
 * The upload protocol helpers are tested. These cover URL building for the existence check and the
 * upload, stripping the OS suffix from error text, and switching between the two upload servers in
 * a watched-file state. They also cover the multipart form holding the client version and the
 * file, and content types chosen by extension.
 */
#include "glentfile/upload_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "temp_dir.h"
#include "test_shell.h"

namespace {

using glentfile::build_upload_url;
using glentfile::clean_error_text;

struct UrlCase {
  const char* label;
  std::string api_key, server_url, folder, match_id;
  bool is_check;
  std::string expected;
};

TEST(BuildUploadUrl, FollowsTheTable) {
  const std::string base = "https://up.example/uplive";
  // A check goes to `/file_exists` without `match_id`, an upload goes to `/upload` with it. Each
  // value is percent-encoded byte by byte except unreserved characters, so `&`, `=`, `#` and `+`
  // cannot start new query fields. An empty key or server gives an empty URL.
  const UrlCase cases[] = {
      {"check ignores match_id", "K1", base, "", "m-5", true, base + "/file_exists?key=K1&folder="},
      {"upload carries match_id", "K1", base, "", "m-5", false,
       base + "/upload?key=K1&folder=&match_id=m-5"},
      {"upload with empty match_id", "K1", base, "", "", false,
       base + "/upload?key=K1&folder=&match_id="},
      {"unreserved characters stay", "aZ09-._~", base, "", "A-1_b.c~", false,
       base + "/upload?key=aZ09-._~&folder=&match_id=A-1_b.c~"},
      {"folder encoded byte by byte", "K", base, " /\xC3\xA9", "", true,
       base + "/file_exists?key=K&folder=%20%2F%C3%A9"},
      {"key cannot add to the query", "a&b=c #d+", base, "", "", true,
       base + "/file_exists?key=a%26b%3Dc%20%23d%2B&folder="},
      {"match_id cannot add to the query", "K", base, "", "x&key=y", false,
       base + "/upload?key=K&folder=&match_id=x%26key%3Dy"},
      {"empty key", "", base, "f", "m", false, ""},
      {"empty server", "K", "", "f", "m", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_upload_url(c.api_key, c.server_url, c.folder, c.match_id, c.is_check),
              c.expected)
        << c.label;
  }
}

TEST(CleanErrorText, RemovesTheFirstOsSuffixOfItsLine) {
  // Only the first line's suffix goes, cut from "(os error" to the end of that line, and the blank
  // before it stays.
  const struct {
    const char* label;
    std::string input, expected;
  } cases[] = {
      {"system error", "No such file or directory (os error 2)", "No such file or directory "},
      {"no suffix", "Permission denied", "Permission denied"},
      {"only the first line's", "A (os error 1)\nB (os error 2)", "A \nB (os error 2)"},
      {"runs to the end of the line", "x (os error 5) tail\nnext", "x \nnext"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_error_text(c.input), c.expected) << c.label;
}

TEST(RotateServer, AlternatesBetweenTheTwoEntries) {
  ::setenv("GLENTFILE_UPLOAD_SERVER_1", "https://127.0.0.1:1/uplive", 1);
  ::setenv("GLENTFILE_UPLOAD_SERVER_2", "https://127.0.0.1:2/uplive", 1);
  test_support::TestShell shell;
  const auto state = glentfile::make_watched_file(shell.handle());
  auto s = state->lock();
  // Starting at index 0, one rotation moves to the second entry and the next wraps back, so the
  // two entries alternate.
  glentfile::rotate_server(*s);
  EXPECT_EQ(s->server_index, 1u);
  EXPECT_EQ(s->server_url, "https://127.0.0.1:2/uplive");
  glentfile::rotate_server(*s);
  EXPECT_EQ(s->server_index, 0u);
  EXPECT_EQ(s->server_url, "https://127.0.0.1:1/uplive");
}

TEST(BuildRequestForm, HoldsVersionThenTheFile) {
  test_support::TempDir dir;
  // The file name holds a byte that is not valid UTF-8.
  const auto file = dir.write("match \xFF.dvw", "bytes");
  auto form = glentfile::build_request_form(file);
  ASSERT_TRUE(std::holds_alternative<http_client::Form>(form));
  const auto& parts = std::get<http_client::Form>(form).parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "client_version");
  // The client version comes first as a plain field, not a file part.
  EXPECT_EQ(parts[0].value, "1.1.0");
  EXPECT_FALSE(parts[0].file);
  EXPECT_EQ(parts[1].name, "file");
  // The invalid byte reaches the form as a replacement character, while the file itself is still
  // opened by its real path.
  EXPECT_EQ(parts[1].file_name, "match \xEF\xBF\xBD.dvw");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  EXPECT_TRUE(parts[1].file);
}

TEST(BuildRequestForm, ReportsTheOpenErrorWithItsNumber) {
  test_support::TempDir dir;
  auto form = glentfile::build_request_form(dir.path() / "missing.dvw");
  ASSERT_TRUE(std::holds_alternative<http_client::OpenError>(form));
  const auto& error = std::get<http_client::OpenError>(form);
  EXPECT_EQ(error.error_number, ENOENT);
  // The display text ends with the error number in an "(os error N)" suffix, which
  // `clean_error_text` strips down to the message and its trailing space.
  EXPECT_EQ(error.display_text(), "No such file or directory (os error 2)");
  EXPECT_EQ(clean_error_text(error.display_text()), "No such file or directory ");
}

TEST(ContentType, ComesFromTheExtension) {
  EXPECT_EQ(http_client::content_type_for("a.dvw"), "application/octet-stream");
  EXPECT_EQ(http_client::content_type_for("a.vsm"), "application/octet-stream");
  EXPECT_EQ(http_client::content_type_for("noext"), "application/octet-stream");
  // The extension is matched in any case, and unknown or missing extensions fall back to
  // octet-stream.
  EXPECT_EQ(http_client::content_type_for("a.PNG"), "image/png");
  EXPECT_EQ(http_client::content_type_for("dir/a.txt"), "text/plain");
}

}  // namespace
