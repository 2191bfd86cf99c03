/*
 * Fills a temporary folder with keys and certificates by running the openssl command step by step,
 * and hands out their paths. The constructor creates the folder and make() fills it, the two CAs
 * first, because each server certificate is signed with the .pem and .key of one of them. Files
 * that belong together share a path stem and differ in the suffix. The first failing step ends the
 * work, with ok() false and the path members still empty; the destructor removes the folder in
 * either case.
 */
#include "support/test_certificates.h"

#include "support/real_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenssl = "/usr/bin/openssl";

// `argv` needs at least two elements, because the failure message names the subcommand in argv[1].
// The test failure is reported here, so callers only pass the false on.
bool Run(const std::vector<std::string>& argv) {
    const ProgramResult r = RunProgram(argv);
    if (r.exitCode != 0)
        ADD_FAILURE() << "openssl " << argv[1] << " failed: " << r.err;
    return r.exitCode == 0;
}

// A self-signed CA certificate and its key.
bool MakeCa(const std::string& stem, const std::string& name) {
    return Run({kOpenssl,
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:P-256",
                "-nodes",
                "-keyout",
                stem + ".key",
                "-out",
                stem + ".pem",
                "-days",
                "3",
                "-subj",
                "/CN=" + name,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server certificate from the CA at `ca` (.pem and .key) with the subjectAltName `names` (none
// when empty) and the Common Name `commonName`.
bool MakeServer(const std::string& stem, const std::string& ca, const std::string& names,
                int serial, const std::string& commonName = "smtpmail test server",
                bool rsa = false) {
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream ext(stem + ".ext");
        if (!names.empty())
            ext << "subjectAltName=" << names << "\n";
        ext << "basicConstraints=CA:FALSE\n"
            << "keyUsage=critical,digitalSignature" << (rsa ? ",keyEncipherment" : "") << "\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    // Makes a new key and a signing request, then has the CA sign the request; && skips the
    // signing when the request failed.
    return Run({kOpenssl, "req", "-new", "-newkey", rsa ? "rsa" : "ec", "-pkeyopt",
                rsa ? "rsa_keygen_bits:2048" : "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + commonName}) &&
           Run({kOpenssl, "x509", "-req", "-in", stem + ".csr", "-CA", ca + ".pem", "-CAkey",
                ca + ".key", "-set_serial", std::to_string(serial), "-days", "3", "-extfile",
                stem + ".ext", "-out", stem + ".pem"});
}

} // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& addresses) {
    std::string pattern = (fs::temp_directory_path() / "smtpmail-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "TestCertificates: mkdtemp failed";
        return;
    }
    // mkdtemp has replaced the X's in `pattern` by now. Setting root_ only after success leaves
    // the destructor nothing to remove otherwise.
    root_ = pattern;
    ok_ = make(addresses);
}

TestCertificates::~TestCertificates() {
    if (!root_.empty()) {
        // With an error_code, remove_all doesn't throw on a file system error, which would end the
        // process from a destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
}

bool TestCertificates::make(const std::vector<std::string>& addresses) {
    std::string names = "DNS:mail.test,DNS:localhost";
    for (const std::string& a : addresses)
        names += ",IP:" + a;
    const std::string ca = root_ + "/ca";
    const std::string other = root_ + "/other-ca";
    if (!MakeCa(ca, "smtpmail test CA") || !MakeCa(other, "smtpmail untrusted CA") ||
        !MakeServer(root_ + "/server", ca, names, 1001) ||
        !MakeServer(root_ + "/untrusted", other, names, 1002) ||
        !MakeServer(root_ + "/wrong-name", ca, "DNS:other.test", 1003) ||
        !MakeServer(root_ + "/common-name-only", ca, "", 1004, "mail.test") ||
        !MakeServer(root_ + "/rsa", ca, names, 1005, "smtpmail test server", true))
        return false;
    caFile_ = ca + ".pem";
    server = {root_ + "/server.pem", root_ + "/server.key"};
    untrusted = {root_ + "/untrusted.pem", root_ + "/untrusted.key"};
    wrongName = {root_ + "/wrong-name.pem", root_ + "/wrong-name.key"};
    commonNameOnly = {root_ + "/common-name-only.pem", root_ + "/common-name-only.key"};
    rsaServer = {root_ + "/rsa.pem", root_ + "/rsa.key"};
    return true;
}

} // namespace testing_support
