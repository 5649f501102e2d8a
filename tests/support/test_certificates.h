// A certificate authority made afresh for a test run, and the server certificates it signs
// for 127.0.0.1 and localhost.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace test_support {

struct ServerCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  /// Generates the authority's key and self-signed certificate (P-256, valid for a day).
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  std::string ca_certificate_pem() const;
  /// Writes the authority's certificate to `file`, the file that GLENTFILE_CA_FILE names.
  void write_ca_file(const std::filesystem::path& file) const;
  /// A fresh key and a certificate for IP 127.0.0.1 and DNS localhost signed by this authority.
  ServerCertificate issue_server_certificate() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace test_support
