// The host's cover on the account service: a thumbnail of its desktop
// background, uploaded at a welcome of the live channel when the wallpaper
// or the account changed since the last upload, or when the service says it
// has none. A failure waits 10 minutes (and the next welcome).
//
// Threads: main thread; the thumbnail and the upload run on a thread of
// their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace kestov {

inline constexpr std::chrono::seconds kCoverUploadRetry{600};

class HostCoverUpload {
 public:
  explicit HostCoverUpload(std::string installId);
  ~HostCoverUpload();

  // A welcome arrived for `account` (its e-mail); `previewMissing`: the
  // service holds no cover for this device.
  void onWelcome(const std::string& account, bool previewMissing);

  struct State;

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace kestov
