// A certificate authority of a test's own, made with the openssl command in a
// temporary folder, and server certificates it signs.
#pragma once

#include <memory>
#include <string>

namespace orvan::test {

class TempDir;

// A self-signed certificate for 127.0.0.1 that is its own authority (EC P-256,
// a day), named `commonName`, written as PEM by the openssl command; false with
// its output in `error` when that failed.
bool WriteSelfSignedCertificate(const std::string& commonName, const std::string& certPath,
                                const std::string& keyPath, std::string* error);

struct IssuedCertificate {
  std::string certFile;  // PEM chain: the server certificate
  std::string keyFile;
};

class TestCa {
 public:
  // Check ok(); error() says why the authority could not be made.
  explicit TestCa(const std::string& name = "Orvan Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The authority's certificate, to be trusted by clients.
  const std::string& caFile() const { return caFile_; }

  // A server certificate for `subjectAltName` (e.g. "IP:127.0.0.1"); empty
  // files and error() set on failure.
  IssuedCertificate issue(const std::string& label, const std::string& subjectAltName);

 private:
  std::unique_ptr<TempDir> dir_;
  std::string caFile_;
  std::string caKeyFile_;
  std::string error_;
};

}  // namespace orvan::test
