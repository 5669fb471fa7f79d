#include "preferences_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app_paths.h"

namespace kestov {
namespace {

// Holds an flock on "<file>.lock" while the domain file is read-modified-written,
// so that a write by the other process between our read and our rename is not lost.
class DomainFileLock {
 public:
  explicit DomainFileLock(const std::string& path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DomainFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_ = -1;
};

class JsonPreferencesStoreImpl : public IPreferencesStore {
 public:
  explicit JsonPreferencesStoreImpl(std::string path) : path_(std::move(path)) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = readFile();
  }

  std::optional<nlohmann::json> value(const std::string& key) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
  }

  bool setValue(const std::string& key, const nlohmann::json& value) override {
    return update([&](nlohmann::json& all) { all[key] = value; });
  }

  bool remove(const std::string& key) override {
    return update([&](nlohmann::json& all) { all.erase(key); });
  }

  void synchronize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = readFile();
  }

 private:
  // An object always: a missing, unreadable or damaged file reads as empty.
  nlohmann::json readFile() const {
    std::ifstream in(path_);
    if (!in) return nlohmann::json::object();
    nlohmann::json parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  template <typename Change>
  bool update(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeUserOnlyDirs(path_.substr(0, slash));
    DomainFileLock file_lock(path_);
    nlohmann::json all = readFile();
    change(all);
    std::string temp = path_ + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = all.dump(2) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    values_ = std::move(all);
    return true;
  }

  const std::string path_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace

std::string IPreferencesStore::stringValue(const std::string& key,
                                           const std::string& fallback) const {
  auto v = value(key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool IPreferencesStore::boolValue(const std::string& key, bool fallback) const {
  auto v = value(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::unique_ptr<IPreferencesStore> CreateJsonPreferencesStore(std::string path) {
  return std::make_unique<JsonPreferencesStoreImpl>(std::move(path));
}

std::string DefaultPreferencesPath() { return AppConfigDir() + "/preferences.json"; }

}  // namespace kestov
