#include "update_server_fixture.h"

#include "wire/ed25519_signature.h"
#include "wire/hmac_hex.h"

namespace kestov::test {

UpdateServerFixture::UpdateServerFixture()
    : files_(std::make_unique<orvan::test::TempDir>()),
      privateKeyPem_(orvan::wire::Ed25519GenerateKeyPem()),
      publicKeyHex_(orvan::wire::HexEncode(orvan::wire::Ed25519PublicKeyOf(privateKeyPem_).value_or(""))),
      server_(std::make_unique<orvan::test::DevServerProcess>(
          ORVAN_DEV_SERVER, orvan::test::DevServerProcessOptions{},
          std::vector<std::string>{"--update-dir", files_->path(), "--quiet"})) {}

std::string UpdateServerFixture::publish(const std::string& name, const std::string& content) const {
  files_->write(name, content);
  return orvan::wire::Sha256Hex(content);
}

void UpdateServerFixture::publishManifest(const std::string& name, const std::string& manifest,
                                          const std::string& keyPem) const {
  files_->write(name, manifest);
  files_->write(name + ".sig", orvan::wire::Ed25519Sign(manifest, keyPem.empty() ? privateKeyPem_ : keyPem).value());
}

std::string UpdateServerFixture::url(const std::string& name) const { return server_->baseUrl() + "/update/" + name; }

nlohmann::json UpdateServerFixture::manifestFor(const std::string& version, const std::string& package,
                                                const std::string& content) const {
  return {{"schema", 1},
          {"channel", "stable"},
          {"releasedAt", "2026-12-01T10:00:00Z"},
          {"version", version},
          {"rollout", 100},
          {"notes", "fixes"},
          {"platforms",
           {{"linux",
             {{"urls", {url(package)}}, {"size", content.size()}, {"sha256", orvan::wire::Sha256Hex(content)}}}}}};
}

bool UpdateServerFixture::addFault(const nlohmann::json& rule) const {
  return server_->request("POST", "/_dev/update", rule.dump()).ok();
}

std::string PackageBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace kestov::test
