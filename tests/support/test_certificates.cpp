// OpenSSL behind the test certificate authority.
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace test_support {

namespace {

// Deleters for unique_ptr, so keys, certificates and BIOs are freed on every path, including when
// check throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns an OpenSSL failure into a runtime_error naming the step.
void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + step);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Passing issuer and subject lets extensions derived from them, such as the key identifiers, be
  // computed; the authority passes its own certificate as both.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext keeps its own copy, so the extension is freed before the result is checked, with
  // no leak on failure.
  X509_EXTENSION_free(extension);
  check(added == 1, "extension");
}

Cert new_certificate(EVP_PKEY* subject_key, const char* common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version value 2 means X.509 v3, which extensions need.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // Valid from one hour ago to one day ahead, so a verifier whose clock is slightly behind still
  // accepts it.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "validity");
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  return cert;
}

std::string to_pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  // write must return 1, as the PEM_write_bio functions do on success.
  check(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the string is built from the returned length.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCertificateAuthority::Keys {
  Key key;
  Cert cert;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_certificate(keys_->key.get(), "glentfile test authority", 1);
  X509* cert = keys_->cert.get();
  // Self-signed: the issuer name is the certificate's own subject name.
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates take their authority key identifier (keyid:always) from this identifier.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signature");
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::ca_certificate_pem() const {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, keys_->cert.get()); });
}

void TestCertificateAuthority::write_ca_file(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << ca_certificate_pem();
  check(static_cast<bool>(out.flush()), "CA file");
}

ServerCertificate TestCertificateAuthority::issue_server_certificate() const {
  // Shared by all authorities in the process and atomic, so serials stay distinct across threads;
  // it starts at 2 because each authority's own certificate takes 1.
  static std::atomic<long> next_serial{2};
  const Key key = new_key();
  Cert cert = new_certificate(key.get(), "127.0.0.1", next_serial++);
  X509* issuer = keys_->cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "issuer");
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // keyid:always makes extension creation fail if the issuer has no subject key identifier, which
  // the constructor adds.
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signature");
  return ServerCertificate{
      .certificate_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }),
      .private_key_pem = to_pem([&](BIO* bio) {
        // Null cipher: the key is written unencrypted.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

}  // namespace test_support
