/*
 * Builds the process-wide Config in three layers: built-in values, then a JSON configuration file,
 * then environment variables, with each later layer overriding the earlier one setting by setting.
 * A single table pairs each setting's key with a setter that takes text, and both the file and the
 * environment go through it, so a setting is applied the same way from either source. current()
 * runs load() once and keeps the result for the rest of the process.
 */
#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/text/decimal.h"

namespace config {

namespace {

// Each setting's name in the configuration file and, upper-cased with the prefix
// GLENTFILE_, in the environment.
struct Setting {
  // Serves as the JSON member name as it stands, and through env_name as the environment variable
  // name.
  std::string_view key;
  // Always receives text; apply_file turns JSON numbers and booleans into text before calling it.
  std::function<void(Config&, const std::string&)> apply;
};

// Text that parse_decimal rejects, or that is zero, keeps `fallback`. The caller passes the
// current port, so "8080" gives 8080, while "0" or "abc" leave the earlier layer's port in place.
std::uint16_t parse_port(const std::string& text, std::uint16_t fallback) {
  const auto value = text::parse_decimal<std::uint16_t>(text);
  return value && *value != 0 ? *value : fallback;
}

// Built once, on first use; the array size has to match the ten entries below.
const std::array<Setting, 10>& settings() {
  static const std::array<Setting, 10> table{{
      {"upload_server_1", [](Config& c, const std::string& v) { c.upload_servers[0] = v; }},
      {"upload_server_2", [](Config& c, const std::string& v) { c.upload_servers[1] = v; }},
      {"download_host", [](Config& c, const std::string& v) { c.download_host = v; }},
      {"probe_address", [](Config& c, const std::string& v) { c.probe_address = v; }},
      {"probe_port",
       [](Config& c, const std::string& v) { c.probe_port = parse_port(v, c.probe_port); }},
      {"ca_file", [](Config& c, const std::string& v) { c.ca_file = v; }},
      {"service_user", [](Config& c, const std::string& v) { c.service_user = v; }},
      {"service_password", [](Config& c, const std::string& v) { c.service_password = v; }},
      {"pass_phrase", [](Config& c, const std::string& v) { c.pass_phrase = v; }},
      {"automation", [](Config& c, const std::string& v) { c.automation = v == "1"; }},
  }};
  return table;
}

std::string env_name(std::string_view key) {
  std::string name = "GLENTFILE_";
  // Only ASCII a to z are upper-cased and other bytes are kept, so "probe_port" becomes
  // "GLENTFILE_PROBE_PORT".
  for (char ch : key) name += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  return name;
}

Config built_in() {
  Config c;
  // The maker's real hosts are not known here; reserved names stand in for them.
  c.upload_servers = {"https://up1.example/uplive", "https://up-2.example/uplive"};
  c.download_host = "https://downloads.velquor.example";
  c.probe_address = "192.0.2.1";  // documentation range: set the real one in configuration
  c.probe_port = 80;
  return c;
}

void apply_file(Config& c, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  // With exceptions off, malformed JSON yields a discarded value; that fails is_object, so the
  // file changes nothing.
  const auto document = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return;
  for (const auto& setting : settings()) {
    const auto it = document.find(std::string(setting.key));
    if (it == document.end()) continue;
    if (it->is_string()) {
      setting.apply(c, it->get<std::string>());
    } else if (it->is_number_unsigned() || it->is_boolean()) {
      setting.apply(c, it->is_boolean() ? (it->get<bool>() ? "1" : "0") : it->dump());
    }
  }
}

}  // namespace

std::string Config::version_url() const {
  return download_host + std::string(kVersionFilePath);
}

std::optional<std::string> process_env(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

std::filesystem::path settings_dir(const EnvLookup& env) {
  std::filesystem::path base;
  // An empty variable counts as unset. Without HOME either, the path is the relative ".config".
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    base = ".config";
  }
  return base / std::string(kApplicationId);
}

Config load(const EnvLookup& env) {
  Config c = built_in();
  const auto file = env("GLENTFILE_CONFIG");
  // GLENTFILE_CONFIG replaces the settings-folder file rather than adding to it. A path that
  // cannot be opened is passed over silently.
  apply_file(c, file ? std::filesystem::path(*file) : settings_dir(env) / "config.json");
  for (const auto& setting : settings()) {
    // The environment is applied after the file, so it wins. A variable that is set but empty
    // still applies, for example as an empty upload server or an empty pass phrase.
    if (auto value = env(env_name(setting.key))) setting.apply(c, *value);
  }
  return c;
}

const Config& current() {
  // Leaked on purpose: detached threads may read it while the process exits.
  static const Config* const loaded = new Config(load());
  return *loaded;
}

}  // namespace config
