#include "internal/sdk_runtime.h"

#include <exception>
#include <utility>

#include <openssl/crypto.h>

#include "internal/logger.h"
#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

// Made right after the runtime, so it is destroyed during the process exit
// sequence: that is where the SDK stops.
class ShutdownJoiner {
 public:
  explicit ShutdownJoiner(SdkRuntime* runtime) : runtime_(runtime) {}
  ~ShutdownJoiner() {
    try {
      runtime_->stop();
    } catch (...) {
      // Nothing may escape a destructor at exit.
    }
  }

 private:
  SdkRuntime* runtime_;
};

}  // namespace

SdkRuntime& SdkRuntime::instance() {
  // Never destroyed: static destructors and late threads may still use it.
  static SdkRuntime* const runtime = new SdkRuntime();
  // Exit handlers run newest first. The crypto library frees its state in one;
  // registering it before the joiner keeps encrypted log writing working until
  // file logging has stopped.
  static const bool cryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr) == 1;
  (void)cryptoReady;
  static ShutdownJoiner joiner(runtime);
  return *runtime;
}

void SdkRuntime::onStop(Hook hook) {
  if (!hook) return;
  std::unique_lock<std::mutex> guard(hookLock_);
  if (stopping_) {
    guard.unlock();
    hook();
    return;
  }
  hooks_.push_back(std::move(hook));
}

bool SdkRuntime::stopping() const {
  std::lock_guard<std::mutex> guard(hookLock_);
  return stopping_;
}

void SdkRuntime::stop() {
  std::vector<Hook> taken;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    if (stopping_) return;
    stopping_ = true;
    taken.swap(hooks_);
  }

  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "[SdkRuntime] stop hook failed: " << e.what();
    } catch (...) {
      RTC_LOG(LS_ERROR) << "[SdkRuntime] stop hook failed";
    }
  }

  taskGroup_.joinAll();
  Logger::getInstance().stopFileLogging();
}

int SdkRuntime::remoteConfigVersion() const {
  std::lock_guard<std::mutex> guard(remoteConfigLock_);
  return remoteConfigVersion_;
}

void SdkRuntime::setRemoteConfigVersion(int version) {
  std::lock_guard<std::mutex> guard(remoteConfigLock_);
  remoteConfigVersion_ = version;
}

std::optional<bool> SdkRuntime::remoteSoftwareDecoder() const {
  std::lock_guard<std::mutex> guard(remoteConfigLock_);
  return remoteSoftwareDecoder_;
}

void SdkRuntime::setRemoteSoftwareDecoder(std::optional<bool> value) {
  std::lock_guard<std::mutex> guard(remoteConfigLock_);
  remoteSoftwareDecoder_ = value;
}

bool SdkRuntime::beginLogUpload(const std::string& requestId) {
  std::lock_guard<std::mutex> guard(logUploadLock_);
  return logUploadsInFlight_.insert(requestId).second;
}

void SdkRuntime::endLogUpload(const std::string& requestId) {
  std::lock_guard<std::mutex> guard(logUploadLock_);
  logUploadsInFlight_.erase(requestId);
}

}  // namespace orvan::internal
