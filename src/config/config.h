// Built-in configuration, overridable from the environment and a configuration file.
// Secrets (service credentials, key-store pass phrase) never have a built-in value.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace config {

inline constexpr std::string_view kProductName = "vq-glentfile-sender";
inline constexpr std::string_view kApplicationId = "vq-glentfile-sender.velquor.example";
inline constexpr std::string_view kOwnVersion = "1.1.0";
inline constexpr std::string_view kDescription =
    "Monitor a file and send it to a remote server when it changes";
inline constexpr std::uint16_t kLocalPort = 7474;
inline constexpr std::string_view kVersionFilePath = "/software/vq-glentfile-sender-version.txt";

struct Config {
  /// Base URLs of the upload service, primary first; each ends in "/uplive".
  std::array<std::string, 2> upload_servers;
  /// Scheme and host of the maker's download host; the version file lies under it.
  std::string download_host;
  /// Literal IPv4 address and port of the connectivity probe.
  std::string probe_address;
  std::uint16_t probe_port = 80;
  /// Extra certificate authorities to trust (PEM file); empty: the system store only.
  std::string ca_file;
  /// Basic-auth pair of the upload service; empty until configured.
  std::string service_user;
  std::string service_password;
  /// Key-store pass phrase; when none is configured the key store keeps a generated one.
  std::optional<std::string> pass_phrase;
  /// Whether WebDriver automation of the window is allowed.
  bool automation = false;

  /// The URL of the version file on the download host.
  std::string version_url() const;
};

/// Reads an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
std::optional<std::string> process_env(std::string_view name);

/// The settings folder: $XDG_CONFIG_HOME (else ~/.config) / application identifier.
std::filesystem::path settings_dir(const EnvLookup& env = process_env);

/// Built-in values, then the configuration file (GLENTFILE_CONFIG, else config.json in the
/// settings folder, a JSON object), then the environment. A file that is missing or not a
/// JSON object is ignored.
Config load(const EnvLookup& env = process_env);

/// The process-wide configuration, loaded once on first use; read-only afterwards.
const Config& current();

}  // namespace config
