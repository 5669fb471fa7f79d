// An update server for the updater's tests: the real development server
// serving a folder of manifests, signatures and packages, and a signing key
// made for the test run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/dev_server_process.h"
#include "support/temp_dir.h"

namespace kestov::test {

class UpdateServerFixture {
 public:
  UpdateServerFixture();

  bool started() const { return server_->started(); }
  orvan::test::DevServerProcess& server() const { return *server_; }

  // The public key tests configure, as 64 hex digits.
  const std::string& publicKeyHex() const { return publicKeyHex_; }
  const std::string& privateKeyPem() const { return privateKeyPem_; }

  // Serves `content` as /update/NAME; returns its SHA-256 (hex).
  std::string publish(const std::string& name, const std::string& content) const;
  // Serves `manifest` (its exact text) as /update/NAME with NAME.sig signed by
  // `keyPem` (the fixture's key when empty).
  void publishManifest(const std::string& name, const std::string& manifest, const std::string& keyPem = "") const;
  std::string url(const std::string& name) const;

  // A manifest offering `version` of package /update/PACKAGE (already published).
  nlohmann::json manifestFor(const std::string& version, const std::string& package, const std::string& content) const;

  // POST /_dev/update with a fault rule.
  bool addFault(const nlohmann::json& rule) const;

 private:
  std::unique_ptr<orvan::test::TempDir> files_;
  std::string privateKeyPem_;
  std::string publicKeyHex_;
  std::unique_ptr<orvan::test::DevServerProcess> server_;
};

// Bytes of a package of `size` bytes that differ from position to position.
std::string PackageBytes(size_t size, uint32_t seed = 1);

}  // namespace kestov::test
