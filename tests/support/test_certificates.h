// Certificates for the TLS tests, made by the test with the openssl command in a folder of their
// own (removed with the object): a test CA, a server certificate from it for the server's
// address and the name "mail.test", one from a CA that nobody trusts for the same names, one
// from the test CA for another name only, and one from it that names "mail.test" only as its
// Common Name. Keys are P-256, so that making them takes little time.
//
//   TestCertificates certs({"127.3.4.5"});
//   ASSERT_TRUE(certs.ok());
//   RealServer server({.tls = "starttls", .cert = certs.server.cert, .key = certs.server.key});
//   ... TLS_CA_FILE=certs.caFile() ...
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct CertificateFiles {
    std::string cert; // PEM, the certificate alone
    std::string key;  // PEM, its private key
};

class TestCertificates {
  public:
    // The IP addresses that the good and the untrusted certificate name, beside DNS names
    // "mail.test" and "localhost".
    explicit TestCertificates(const std::vector<std::string>& addresses);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool ok() const { return ok_; }
    const std::string& caFile() const { return caFile_; } // the test CA, to trust

    CertificateFiles server;    // from the test CA, for the addresses and names
    CertificateFiles untrusted; // from another CA, for the same addresses and names
    CertificateFiles wrongName; // from the test CA, for "other.test" only
    // From the test CA, "mail.test" as its Common Name and no subjectAltName.
    CertificateFiles commonNameOnly;
    CertificateFiles rsaServer; // as `server`, with an RSA key (for a server of old versions)

  private:
    bool make(const std::vector<std::string>& addresses);

    std::string root_;
    std::string caFile_;
    bool ok_ = false;
};

} // namespace testing_support
