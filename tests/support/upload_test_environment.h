// Two test upload services behind a fresh certificate authority, with the process
// environment pointing the configuration at them and at a loopback probe port.
#pragma once

#include <string>

#include "loopback_port.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "upload_service.h"

namespace test_support {

enum class ProbeTarget { Connected, NotConnected };

/// Create it at the start of a test, before anything reads the configuration: it sets
/// GLENTFILE_UPLOAD_SERVER_1/2, _CA_FILE, _SERVICE_USER/_PASSWORD, _PROBE_ADDRESS/_PORT and
/// no_proxy in the environment.
struct UploadTestEnvironment {
  explicit UploadTestEnvironment(ProbeTarget probe = ProbeTarget::Connected);

  TempDir dir;
  TestCertificateAuthority authority;
  /// The authority's certificate, the file that GLENTFILE_CA_FILE names.
  std::filesystem::path ca_file = dir.path() / "ca.pem";
  LoopbackPort probe_port;
  std::string user;
  std::string password;  // random for every run
  UploadService primary;
  UploadService secondary;
};

/// A random text of `length` letters and digits.
std::string random_text(std::size_t length);

}  // namespace test_support
