/*
 * Builds the test environment: a random user and password, two upload services whose certificates
 * come from one authority, and environment variables that point the configuration at them. Members
 * are initialized in the header's declaration order, so user and password are ready before either
 * service is constructed.
 */
#include "upload_test_environment.h"

#include <cstdlib>
#include <random>

namespace test_support {

namespace {

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

}  // namespace

std::string random_text(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each character is drawn from random_device, uniformly over the 62 characters of the alphabet.
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += kAlphabet[pick(device)];
  return text;
}

UploadTestEnvironment::UploadTestEnvironment(ProbeTarget probe)
    : probe_port(probe == ProbeTarget::Connected),
      user("glentfile-" + random_text(4)),
      password(random_text(21)),
      primary({.user = user,
               .password = password,
               .certificate = authority.issue_server_certificate()}),
      secondary({.user = user,
                 .password = password,
                 .certificate = authority.issue_server_certificate()}) {
  authority.write_ca_file(ca_file);
  // The variables are set only after both services listen, since base_url carries each port.
  // setenv with 1 overwrites any earlier value.
  set_env("GLENTFILE_CONFIG", (dir.path() / "no-config.json").string());
  set_env("GLENTFILE_UPLOAD_SERVER_1", primary.base_url());
  set_env("GLENTFILE_UPLOAD_SERVER_2", secondary.base_url());
  set_env("GLENTFILE_CA_FILE", ca_file.string());
  set_env("GLENTFILE_SERVICE_USER", user);
  set_env("GLENTFILE_SERVICE_PASSWORD", password);
  set_env("GLENTFILE_PROBE_ADDRESS", "127.0.0.1");
  set_env("GLENTFILE_PROBE_PORT", std::to_string(probe_port.port()));
  set_env("no_proxy", "127.0.0.1,localhost");
  set_env("NO_PROXY", "127.0.0.1,localhost");
}

}  // namespace test_support
