// Secrets of the application (signing keys, tokens, passwords) by name. Never
// logged; never stored in the clear outside this store.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kestov {

class ISecretStore {
 public:
  virtual ~ISecretStore() = default;

  // Which backend holds the secrets ("secret-service" or "file"), for logs.
  virtual std::string backendName() const = 0;
  // The secret, or nullopt when none is stored. May block briefly (D-Bus).
  virtual std::optional<std::string> secret(const std::string& name) const = 0;
  virtual bool setSecret(const std::string& name, const std::string& value) = 0;
  virtual bool removeSecret(const std::string& name) = 0;
};

// A user-only (0600) JSON file at `path`; its folder is created 0700.
std::unique_ptr<ISecretStore> CreateFileSecretStore(std::string path);
// The desktop's Secret Service through libsecret, or nullptr when no Secret
// Service answers.
std::unique_ptr<ISecretStore> CreateSecretServiceStore();
// The Secret Service when one answers, else the file AppDataDir()/secrets.json.
std::unique_ptr<ISecretStore> CreateDefaultSecretStore();

}  // namespace kestov
