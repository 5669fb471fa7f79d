// The application's preference domain: JSON values by key, kept in one file
// shared by the GUI and the host process. Writes go through a lock and an
// atomic rename, so two processes never lose each other's keys.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestov {

class IPreferencesStore {
 public:
  virtual ~IPreferencesStore() = default;

  // The stored value, or nullopt when the key is absent. Reads the copy taken
  // at the last synchronize() or write. Free-threaded.
  virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
  // Stores the value (read-modify-write of the file under its lock). False
  // when the file could not be written. Free-threaded.
  virtual bool setValue(const std::string& key, const nlohmann::json& value) = 0;
  // Removes the key; false only when the file could not be written.
  virtual bool remove(const std::string& key) = 0;
  // Re-reads the file, picking up what the other process wrote.
  virtual void synchronize() = 0;

  // Typed helpers over value(): the fallback when absent or of another type.
  std::string stringValue(const std::string& key, const std::string& fallback = {}) const;
  bool boolValue(const std::string& key, bool fallback = false) const;
};

// The domain file at `path` (created user-only on first write).
std::unique_ptr<IPreferencesStore> CreateJsonPreferencesStore(std::string path);

// The application's shared domain: AppConfigDir()/preferences.json.
std::string DefaultPreferencesPath();

}  // namespace kestov
