#include "diagnostics/inflight_upload.h"

#include <mutex>
#include <set>

#include "internal/sdk_runtime.h"

namespace orvan::diagnostics {
namespace {

// The tokens of the uploads being sent. Never destroyed: uploads may end
// during the exit sequence.
class Registry {
 public:
  static Registry& instance() {
    static Registry* const registry = new Registry();
    return *registry;
  }

  // Null once stopping.
  std::shared_ptr<streaming::HttpCancel> add() {
    // Registered outside the lock: a runtime that is already stopping runs
    // the hook at once, and the hook takes the lock.
    static std::once_flag hookOnce;
    std::call_once(hookOnce, [] {
      orvan::internal::SdkRuntime::instance().onStop([] { Registry::instance().cancelAll(); });
    });
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return nullptr;
    auto token = std::make_shared<streaming::HttpCancel>();
    tokens_.insert(token);
    return token;
  }

  void remove(const std::shared_ptr<streaming::HttpCancel>& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.erase(token);
  }

  // Never undone: after the SDK's stop no upload is sent in this process.
  void cancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const auto& token : tokens_) token->cancel();
  }

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<streaming::HttpCancel>> tokens_;
  bool stopping_ = false;
};

}  // namespace

InflightUpload::InflightUpload() : token_(Registry::instance().add()) {}

InflightUpload::~InflightUpload() {
  if (token_) Registry::instance().remove(token_);
}

}  // namespace orvan::diagnostics
