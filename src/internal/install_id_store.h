// The process's install id: set by the application until the first service
// request uses one, then fixed for the rest of the process. Saved in the
// user's defaults file so that it survives restarts.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace orvan::internal {

enum class InstallIdOutcome { kAccepted, kInvalid, kInUse, kNotSaved };

class InstallIdStore {
 public:
  // The process's, over the default defaults file; never destroyed.
  static InstallIdStore& instance();
  explicit InstallIdStore(std::string defaultsPath);

  // White space (and control characters 9-13) trimmed at both ends, then 1 to
  // 128 characters of [A-Za-z0-9._-]. The id in use again is accepted; another
  // one is refused once an id is in use. `reason` gets the refusal's text.
  InstallIdOutcome set(const std::string& id, std::string* reason = nullptr);
  // In use, else set, else saved; a new one is made and saved when none exists.
  std::string current();
  // current(), which is from now on the id in use.
  std::string acquire();

 private:
  std::string currentLocked();

  const std::string defaultsPath_;
  std::mutex mutex_;
  std::optional<std::string> inUse_;
  std::optional<std::string> pending_;
};

}  // namespace orvan::internal
