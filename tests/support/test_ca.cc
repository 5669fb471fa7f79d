#include "support/test_ca.h"

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

constexpr char kNewKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestCa::TestCa(const std::string& name) : dir_(std::make_unique<TempDir>()) {
  caFile_ = dir_->file("ca.pem");
  caKeyFile_ = dir_->file("ca.key");
  std::string output;
  const std::string command = std::string("openssl req -x509 ") + kNewKey + " -days 1 -subj " +
                              ShellQuote("/CN=" + name) +
                              " -addext basicConstraints=critical,CA:TRUE"
                              " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                              ShellQuote(caKeyFile_) + " -out " + ShellQuote(caFile_) + " 2>&1";
  if (RunCommand(command, output) != 0) error_ = "openssl could not make the authority: " + output;
}

TestCa::~TestCa() = default;

IssuedCertificate TestCa::issue(const std::string& label, const std::string& subjectAltName) {
  IssuedCertificate issued{dir_->file(label + ".pem"), dir_->file(label + ".key")};
  const std::string request = dir_->file(label + ".csr");
  const std::string extensions = dir_->write(label + ".ext", "subjectAltName=" + subjectAltName + "\n");
  std::string output;
  const std::string command =
      std::string("openssl req ") + kNewKey + " -subj " + ShellQuote("/CN=" + label) + " -keyout " +
      ShellQuote(issued.keyFile) + " -out " + ShellQuote(request) + " 2>&1 && openssl x509 -req -in " +
      ShellQuote(request) + " -CA " + ShellQuote(caFile_) + " -CAkey " + ShellQuote(caKeyFile_) +
      " -CAcreateserial -days 1 -extfile " + ShellQuote(extensions) + " -out " +
      ShellQuote(issued.certFile) + " 2>&1";
  if (RunCommand(command, output) != 0) {
    error_ = "openssl could not issue " + label + ": " + output;
    return {};
  }
  return issued;
}

}  // namespace orvan::test

namespace orvan::test {

bool WriteSelfSignedCertificate(const std::string& commonName, const std::string& certPath,
                                const std::string& keyPath, std::string* error) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj " +
      ShellQuote("/CN=" + commonName) + " -addext subjectAltName=IP:127.0.0.1 -keyout " + ShellQuote(keyPath) +
      " -out " + ShellQuote(certPath) + " 2>&1";
  return RunCommand(command, *error) == 0;
}

}  // namespace orvan::test
