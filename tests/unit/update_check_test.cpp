/*
 * The update check runs against a scripted local HTTP server. `shell()` makes the one test shell
 * and fills `APP_HANDLE` with it before any check can emit. `check_for_update` fetches the version
 * file and emits `kUpdateAvailable` only when a successful answer holds a newer version than the
 * program's own. `decode_version_body` turns the body into text by its charset. The first test
 * must set `GLENTFILE_DOWNLOAD_HOST` before any other call reads the configuration.
 */
#include "app/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_handle.h"
#include "platform/shell/page_events.h"
#include "scripted_http_server.h"
#include "test_shell.h"

namespace {

using test_support::ScriptedReply;

// APP_HANDLE is set once per process, so the whole executable shares one test shell.
test_support::TestShell& shell() {
  static auto* const instance = [] {
    auto* created = new test_support::TestShell();
    app::APP_HANDLE().fill(created->handle());
    return created;
  }();
  return *instance;
}

// `version` followed by blanks up to `size` bytes.
std::string padded(std::string version, std::size_t size) {
  // For example, `padded("9.9.9", 8)` gives "9.9.9" followed by three blanks.
  version.resize(size, ' ');
  return version;
}

std::size_t notices() {
  return shell().messages_of(shell::kUpdateAvailable).size();
}

// Declared first: the configuration is read once per process, on first use.
TEST(CheckForUpdate, AsksTheConfiguredDownloadHostForTheVersionFile) {
  test_support::ScriptedHttpServer host;
  ScriptedReply newer;
  newer.body = "1.2.0\n";
  host.set_reply(newer);
  ASSERT_EQ(setenv("GLENTFILE_DOWNLOAD_HOST", host.base_url().c_str(), 1), 0);
  shell().clear_events();
  // Without an argument the URL is built from the configured host, so the server sees exactly one
  // request for the version file path.
  app::check_for_update();
  EXPECT_EQ(host.targets(), std::vector<std::string>{"/software/vq-glentfile-sender-version.txt"});
  EXPECT_EQ(
      shell().events(),
      (std::vector<test_support::EmittedEvent>{{shell::kUpdateAvailable, "update_available"}}));
}

TEST(CheckForUpdate, NoticeOnlyForANewerVersionInASuccessfulAnswer) {
  test_support::ScriptedHttpServer host;
  // The own version is the one the "equal" case matches. A notice needs status 200 and a newer
  // parsed version. Bodies up to 64 KiB are read, one byte more is not. The declared charset is
  // used to decode the body.
  struct Case {
    const char* label;
    unsigned status;
    std::string content_type;
    std::string body;
    bool notice;
  } cases[] = {
      {"newer", 200, "text/plain", "1.2.0\n", true},
      {"newer after a space", 200, "text/plain", " 1.2.0", true},
      {"equal", 200, "text/plain", "1.1.0", false},
      {"equal, shorter", 200, "text/plain", "1.1", false},
      {"older", 200, "text/plain", "1.0.9", false},
      {"release candidate of the own version", 200, "text/plain", "1.1.0-rc1", false},
      {"newer with a prefix", 200, "text/plain", "ver1.2.0", true},
      {"not a version", 200, "text/html", "<html><body>Moved</body></html>", false},
      {"empty body", 200, "text/plain", "", false},
      {"204 without a body", 204, "", "", false},
      {"404 with a newer body", 404, "text/plain", "9.9.9", false},
      {"500 with a newer body", 500, "text/plain", "9.9.9", false},
      {"latin-1 body", 200, "text/plain; charset=ISO-8859-1", "1.2.0\xE9", true},
      {"utf-16 body", 200, "text/plain; charset=\"UTF-16LE\"",
       std::string("1\0.\0"
                   "2\0.\0"
                   "0\0",
                   10),
       true},
      {"unknown charset read as UTF-8", 200, "text/plain; charset=x-none", "2", true},
      {"64 KiB body", 200, "text/plain", padded("9.9.9", 64 * 1024), true},
      {"one byte over 64 KiB is unreadable", 200, "text/plain", padded("9.9.9", 64 * 1024 + 1),
       false},
      {"20 MB body is unreadable", 200, "text/plain", padded("9.9.9", 20 << 20), false},
  };
  for (const auto& c : cases) {
    ScriptedReply reply;
    reply.status = c.status;
    reply.content_type = c.content_type;
    reply.body = c.body;
    host.set_reply(reply);
    shell().clear_events();
    // With an explicit URL the configured host plays no part.
    app::check_for_update(host.base_url() + "/software/vq-glentfile-sender-version.txt");
    EXPECT_EQ(notices(), c.notice ? 1u : 0u) << c.label;
  }
}

TEST(CheckForUpdate, FollowsRedirectsToTheVersionFile) {
  test_support::ScriptedHttpServer target;
  ScriptedReply newer;
  newer.body = "2.0";
  target.set_reply(newer);
  test_support::ScriptedHttpServer host;
  ScriptedReply redirect;
  redirect.status = 302;
  // The first host answers only with a redirect, so a notice can come only from the second
  // server's "2.0".
  redirect.location = target.base_url() + "/v.txt";
  host.set_reply(redirect);
  shell().clear_events();
  app::check_for_update(host.base_url() + "/software/vq-glentfile-sender-version.txt");
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(target.targets(), std::vector<std::string>{"/v.txt"});
}

TEST(CheckForUpdate, SilentWithoutAnAnswer) {
  test_support::ScriptedHttpServer host;
  ScriptedReply hang_up;
  hang_up.body = "9.9.9";
  // The request arrives, so `targets` holds one entry, but the connection closes without a reply,
  // and the 9.9.9 body is never seen.
  hang_up.hang_up = true;
  host.set_reply(hang_up);
  shell().clear_events();
  app::check_for_update(host.base_url() + "/software/vq-glentfile-sender-version.txt");
  EXPECT_EQ(host.targets().size(), 1u);
  EXPECT_EQ(shell().events().size(), 0u);
}

TEST(CheckForUpdate, SilentWhenNothingListens) {
  std::string url;
  {
    // A port that was just free and is closed again: the connection is refused.
    test_support::ScriptedHttpServer gone;
    // The server is destroyed at the end of this block and its port closes.
    url = gone.base_url() + "/software/vq-glentfile-sender-version.txt";
  }
  shell().clear_events();
  app::check_for_update(url);
  EXPECT_EQ(shell().events().size(), 0u);
}

TEST(DecodeVersionBody, ByTheCharsetOfTheAnswer) {
  // Only an odd-length UTF-16 body yields no text. Bytes invalid in the chosen charset are
  // replaced rather than rejected, and an unknown charset name falls back to UTF-8.
  struct Case {
    const char* label;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> text;
  } cases[] = {
      {"no content type", "1.2", std::nullopt, "1.2"},
      {"no charset", "1.2", "text/plain", "1.2"},
      {"bad UTF-8 replaced", "1\xFF", "text/plain; charset=utf-8", "1\xEF\xBF\xBD"},
      {"charset name in any case", "\xE9", "text/plain;CHARSET=latin1", "\xC3\xA9"},
      {"unknown charset name", "\xFF\xFF", "text/plain; charset=UTF-8-nope",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"odd UTF-16 length", std::string("1\0.", 3), "text/plain; charset=utf-16le", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::decode_version_body(c.body, c.content_type), c.text) << c.label;
  }
}

}  // namespace
