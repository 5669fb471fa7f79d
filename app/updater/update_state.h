// The updater's state folder: "state.json" (the newest release time seen and
// the ready update) and the "update.lock" that serialises checks between
// processes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestov {

inline constexpr char kStateFileName[] = "state.json";
inline constexpr char kLockFileName[] = "update.lock";
inline constexpr char kProgressFileName[] = "downloading.json";
inline constexpr char kPartialFolderName[] = "tmp";

// A verified package waiting to be installed.
struct VexiUpdateInfo {
  std::string version;
  std::string notes;
  bool forced = false;
  std::string packagePath;
};

// The "ready" member of the state file.
struct ReadyRecord {
  VexiUpdateInfo info;
  int64_t size = 0;
  std::string sha256;
};

// "state.json" of one state folder. Not thread-safe; the update lock (or the
// updater's own thread) keeps writers apart.
class UpdateStateFile {
 public:
  explicit UpdateStateFile(std::string stateDir);

  // The file's object; an empty object when it is missing or unreadable.
  nlohmann::json read() const;
  // Pretty-printed, atomically.
  bool write(const nlohmann::json& state) const;

  // The "ready" record when it is an object with string "path" and "version".
  std::optional<ReadyRecord> ready() const;
  bool setReady(const ReadyRecord& record) const;
  bool clearReady() const;

 private:
  std::string path_;
};

// The exclusive, non-blocking lock of a check. Released on destruction.
class UpdateLock {
 public:
  // Creates the state folder when needed; check held().
  explicit UpdateLock(const std::string& stateDir);
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  bool held() const { return fd_ >= 0; }

  // Whether some process holds the lock of `stateDir` now (a missing lock
  // file counts as held: nothing can be concluded).
  static bool HeldElsewhere(const std::string& stateDir);

 private:
  int fd_ = -1;
};

}  // namespace kestov
