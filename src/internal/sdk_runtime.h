// The SDK's process-wide runtime: stop hooks and one orderly shutdown at exit.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/joining_task_group.h"

namespace orvan::internal {

// Created on first use and never destroyed. At normal process exit `stop` runs
// the hooks newest first, joins the diagnostics task group and stops file
// logging. Free-threaded.
class SdkRuntime {
 public:
  using Hook = std::function<void()>;

  static SdkRuntime& instance();

  // Appends the hook; once stopping, runs it at once on the caller's thread
  // (its exceptions then reach the caller). Empty hooks are ignored.
  void onStop(Hook hook);
  bool stopping() const;
  // Runs the shutdown once; later calls return at once.
  void stop();

  diagnostics::JoiningTaskGroup& taskGroup() { return taskGroup_; }

  // State kept here for the remote configuration.
  int remoteConfigVersion() const;
  void setRemoteConfigVersion(int version);
  std::optional<bool> remoteSoftwareDecoder() const;
  void setRemoteSoftwareDecoder(std::optional<bool> value);

  // Log-upload requests in flight: false when the id is already in flight.
  bool beginLogUpload(const std::string& requestId);
  void endLogUpload(const std::string& requestId);

  // For tests: a runtime that is not the process one.
  SdkRuntime() = default;
  SdkRuntime(const SdkRuntime&) = delete;
  SdkRuntime& operator=(const SdkRuntime&) = delete;

 private:
  mutable std::mutex remoteConfigLock_;
  int remoteConfigVersion_ = 0;
  std::optional<bool> remoteSoftwareDecoder_;

  std::mutex logUploadLock_;
  std::set<std::string> logUploadsInFlight_;

  diagnostics::JoiningTaskGroup taskGroup_;

  mutable std::mutex hookLock_;
  std::vector<Hook> hooks_;
  bool stopping_ = false;
};

}  // namespace orvan::internal
