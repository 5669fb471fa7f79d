#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app_paths.h"
#include "secret_store.h"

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
    nlohmann::json all = read();
    all[name] = value;
    return write(all);
  }

  bool removeSecret(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json all = read();
    if (all.erase(name) == 0) return true;
    return write(all);
  }

 private:
  nlohmann::json read() const {
    std::ifstream in(path_);
    if (!in) return nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  bool write(const nlohmann::json& all) const {
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeUserOnlyDirs(path_.substr(0, slash)))
      return false;
    std::string temp = path_ + ".tmp";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = all.dump();
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    return true;
  }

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
