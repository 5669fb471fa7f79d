#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/app_paths.h"
#include "platform/secret_store.h"
#include "files/user_file.h"

namespace kestov {
namespace {

// The fallback where no Secret Service runs: one JSON object in a file only
// the user can read, written by atomic rename so that a crash never leaves
// half a file.
class FileSecretStoreImpl : public ISecretStore {
 public:
  explicit FileSecretStoreImpl(std::string path) : path_(std::move(path)) {}

  std::string backendName() const override { return "file"; }

  std::optional<std::string> secret(const std::string& name) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json all = read();
    auto it = all.find(name);
    if (it == all.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  bool setSecret(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    UserFileLock file_lock(path_);
    nlohmann::json all = read();
    all[name] = value;
    return write(all);
  }

  bool removeSecret(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    UserFileLock file_lock(path_);
    nlohmann::json all = read();
    if (all.erase(name) == 0) return true;
    return write(all);
  }

 private:
  nlohmann::json read() const { return ReadJsonObjectFile(path_); }
  bool write(const nlohmann::json& all) const { return WriteUserFileAtomically(path_, all.dump()); }

  const std::string path_;
  mutable std::mutex mutex_;
};

}  // namespace

std::unique_ptr<ISecretStore> CreateFileSecretStore(std::string path) {
  return std::make_unique<FileSecretStoreImpl>(std::move(path));
}

std::unique_ptr<ISecretStore> CreateDefaultSecretStore() {
  if (auto service = CreateSecretServiceStore()) return service;
  return CreateFileSecretStore(AppDataDir() + "/secrets.json");
}

}  // namespace kestov
