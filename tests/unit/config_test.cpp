/*
 * Tests config::load and config::settings_dir through an injected environment lookup instead of
 * the process environment. With only HOME set, every field keeps its built-in value. A JSON file
 * named by GLENTFILE_CONFIG is read first, and set environment variables then override it field by
 * field. A file that is missing, not JSON, or not a JSON object leaves the built-in values.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "temp_dir.h"

namespace {

// Builds an EnvLookup over a fixed map. The map is moved into the lambda, so the lookup outlives
// the caller's argument. A name absent from the map gives nullopt, as an unset variable would.
config::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// HOME points at an empty temporary folder, so nothing in the real user's home can feed the
// result.
TEST(Config, BuiltInValuesHoldNoSecrets) {
  test_support::TempDir home;
  const auto c = config::load(env_of({{"HOME", home.path().string()}}));
  EXPECT_EQ(c.upload_servers[0], "https://up1.example/uplive");
  EXPECT_EQ(c.upload_servers[1], "https://up-2.example/uplive");
  EXPECT_EQ(c.version_url(),
            "https://downloads.velquor.example/software/vq-glentfile-sender-version.txt");
  EXPECT_EQ(c.probe_port, 80);
  EXPECT_TRUE(c.service_user.empty());
  EXPECT_TRUE(c.service_password.empty());
  EXPECT_FALSE(c.pass_phrase.has_value());
  EXPECT_FALSE(c.automation);
}

TEST(Config, SettingsFolderFollowsXdg) {
  EXPECT_EQ(config::settings_dir(env_of({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
            "/x/vq-glentfile-sender.velquor.example");
  EXPECT_EQ(config::settings_dir(env_of({{"HOME", "/h"}})),
            "/h/.config/vq-glentfile-sender.velquor.example");
  // An empty XDG_CONFIG_HOME counts as unset, so the folder falls back to HOME/.config.
  EXPECT_EQ(config::settings_dir(env_of({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})),
            "/h/.config/vq-glentfile-sender.velquor.example");
}

TEST(Config, FileThenEnvironmentOverride) {
  test_support::TempDir dir;
  const auto file = dir.write("c.json", R"({"service_user":"file-user","service_password":"pw",
      "probe_address":"127.0.0.1","probe_port":8080,"pass_phrase":"file phrase",
      "upload_server_1":"https://127.0.0.1:1/uplive"})");
  // Per field the environment wins over the file: user and automation come from it. Password,
  // address and pass phrase stay as the file set them. The second upload server, set by neither,
  // keeps its built-in value.
  const auto c = config::load(env_of({{"GLENTFILE_CONFIG", file.string()},
                                      {"GLENTFILE_SERVICE_USER", "env-user"},
                                      {"GLENTFILE_PROBE_PORT", "not a port"},
                                      {"GLENTFILE_AUTOMATION", "1"},
                                      {"GLENTFILE_DOWNLOAD_HOST", "https://127.0.0.1:2"}}));
  EXPECT_EQ(c.service_user, "env-user");
  EXPECT_EQ(c.service_password, "pw");
  EXPECT_EQ(c.probe_address, "127.0.0.1");
  EXPECT_EQ(c.probe_port, 8080) << "an unusable port in the environment keeps the file's";
  EXPECT_EQ(c.pass_phrase, "file phrase");
  EXPECT_EQ(c.upload_servers[0], "https://127.0.0.1:1/uplive");
  EXPECT_EQ(c.upload_servers[1], "https://up-2.example/uplive");
  EXPECT_TRUE(c.automation);
  // GLENTFILE_DOWNLOAD_HOST replaces only the scheme and host of version_url; the path after it
  // stays the built-in one.
  EXPECT_EQ(c.version_url(), "https://127.0.0.1:2/software/vq-glentfile-sender-version.txt");
}

TEST(Config, UnreadableOrForeignFileIsIgnored) {
  test_support::TempDir dir;
  // A JSON array, text that is no JSON and an empty file are each ignored as a whole, leaving the
  // defaults.
  for (const char* content : {"[1,2]", "not json", ""}) {
    const auto file = dir.write("c.json", content);
    const auto c = config::load(env_of({{"GLENTFILE_CONFIG", file.string()}}));
    EXPECT_EQ(c.upload_servers[0], "https://up1.example/uplive") << content;
  }
  // A path that names no file also leaves the defaults.
  const auto c = config::load(env_of({{"GLENTFILE_CONFIG", (dir.path() / "none").string()}}));
  EXPECT_EQ(c.probe_port, 80);
}

}  // namespace
