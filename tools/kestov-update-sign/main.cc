// kestov-update-sign: signs update manifests with the update key (the ".sig"
// file beside each manifest: 64 raw bytes of Ed25519 over the manifest's exact
// bytes), makes such keys and prints their public half. See README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "input_file.h"
#include "wire/ed25519_signature.h"
#include "wire/hmac_hex.h"
#include "wire/json_limits.h"

namespace {

using namespace orvan::internal;

constexpr char kSignatureSuffix[] = ".sig";
// The updater refuses larger manifests.
constexpr size_t kMaxManifestBytes = 1 << 20;

struct SignOptions {
  std::string keyFile;
  std::string generateKey;
  bool printPublicKey = false;
  std::vector<std::string> manifests;
};

CommandLine MakeCommandLine(SignOptions* options) {
  return CommandLine(
      {"kestov-update-sign", "--key PEM MANIFEST... | --key PEM --print-public-key | --generate-key PATH",
       "Signs KestovVexi update manifests: writes MANIFEST.sig (64 raw bytes, Ed25519 over the\n"
       "manifest's exact bytes) beside each MANIFEST. A manifest must be a JSON object.\n"
       "--generate-key writes a new private key (PEM, mode 0600; an existing file is never\n"
       "replaced) and prints its public key as 64 hex digits, the value of the updater's\n"
       "\"public_key\" setting.",
       "Keep the key file outside any source tree. Key files may be pipes (<(command)).\n"
       "Prints the public key (hex) on stdout for --generate-key and --print-public-key,\n"
       "and one line \"signed MANIFEST\" per manifest on stderr."},
      {TextOption("key", "PEM", "private key that signs (PKCS#8 PEM, as openssl genpkey writes it)",
                  &options->keyFile),
       TextOption("generate-key", "PATH", "write a new private key to PATH and print its public key",
                  &options->generateKey),
       SwitchOption("print-public-key", "print the public key of --key as 64 hex digits", &options->printPublicKey)},
      {"MANIFEST", 0, 10000, &options->manifests});
}

int GenerateKey(const CommandLine& cli, const std::string& path) {
  const std::string pem = orvan::wire::Ed25519GenerateKeyPem();
  const std::optional<std::string> publicKey = orvan::wire::Ed25519PublicKeyOf(pem);
  if (pem.empty() || !publicKey) return cli.runtimeError("cannot make a key (OpenSSL failed)");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return cli.runtimeError("cannot create " + path + ": " + std::strerror(errno));
  const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    return cli.runtimeError("cannot write " + path + ": " + std::strerror(errno));
  }
  std::cout << orvan::wire::HexEncode(*publicKey) << std::endl;
  return kExitSuccess;
}

int Sign(const CommandLine& cli, const std::string& pem, const std::string& manifestPath) {
  std::string manifest, error;
  if (!ReadInputFile(manifestPath, {false, kMaxManifestBytes}, &manifest, &error)) return cli.runtimeError(error);
  if (!orvan::wire::ParseJsonBounded(manifest).is_object()) {
    return cli.runtimeError(manifestPath + " is not a JSON object; nothing signed");
  }
  const std::optional<std::string> signature = orvan::wire::Ed25519Sign(manifest, pem);
  if (!signature) return cli.runtimeError("--key is not an Ed25519 private key");
  const std::string signaturePath = manifestPath + kSignatureSuffix;
  const std::string temporary = signaturePath + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return cli.runtimeError("cannot create " + temporary + ": " + std::strerror(errno));
  const bool written = ::write(fd, signature->data(), signature->size()) == static_cast<ssize_t>(signature->size());
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), signaturePath.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return cli.runtimeError("cannot write " + signaturePath + ": " + std::strerror(errno));
  }
  std::cerr << "kestov-update-sign: signed " << manifestPath << std::endl;
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  SignOptions options;
  const CommandLine cli = MakeCommandLine(&options);
  if (std::optional<int> exitCode = cli.parse(argc, argv)) return *exitCode;
  if (!options.generateKey.empty()) {
    if (!options.keyFile.empty() || !options.manifests.empty() || options.printPublicKey) {
      return cli.usageError("--generate-key goes alone");
    }
    return GenerateKey(cli, options.generateKey);
  }
  if (options.keyFile.empty()) return cli.usageError("--key is required to sign or print a public key");
  if (options.manifests.empty() && !options.printPublicKey) return cli.usageError("no MANIFEST to sign");

  std::string pem, error;
  if (!ReadKeyText(options.keyFile, &pem, &error)) return cli.runtimeError(error);
  pem += '\n';
  const std::optional<std::string> publicKey = orvan::wire::Ed25519PublicKeyOf(pem);
  if (!publicKey) return cli.runtimeError(options.keyFile + " is not an Ed25519 private key");
  if (options.printPublicKey) std::cout << orvan::wire::HexEncode(*publicKey) << std::endl;
  for (const std::string& manifest : options.manifests) {
    if (const int status = Sign(cli, pem, manifest); status != kExitSuccess) return status;
  }
  return kExitSuccess;
}
