#include "platform/preferences_store.h"

#include <mutex>

#include "platform/app_paths.h"
#include "files/user_file.h"

namespace kestov {
namespace {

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
  nlohmann::json readFile() const { return ReadJsonObjectFile(path_); }

  template <typename Change>
  bool update(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeUserOnlyDirs(path_.substr(0, slash));
    UserFileLock file_lock(path_);
    nlohmann::json all = readFile();
    change(all);
    if (!WriteUserFileAtomically(path_, all.dump(2) + "\n")) return false;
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
