#include "session/wiring/host_cover_upload.h"

#include <thread>

#include "account/vexi_account.h"
#include "orvan/main_queue.h"
#include "platform/process_runner.h"
#include "shell/app_log.h"
#include "shell/wallpaper_preview.h"

namespace kestov {

struct HostCoverUpload::State {
  std::string installId;
  std::string uploaded;  // "<wallpaper signature>|<account>" of the last upload
  bool busy = false;
  std::chrono::steady_clock::time_point retryAfter{};
};

HostCoverUpload::HostCoverUpload(std::string installId) : state_(std::make_shared<State>()) {
  state_->installId = std::move(installId);
}

HostCoverUpload::~HostCoverUpload() = default;

void HostCoverUpload::onWelcome(const std::string& account, bool previewMissing) {
  State& state = *state_;
  if (previewMissing) {
    state.uploaded.clear();
    state.retryAfter = {};
  }
  if (account.empty() || state.busy || std::chrono::steady_clock::now() < state.retryAfter) return;
  state.busy = true;
  std::weak_ptr<State> weak = state_;
  std::thread([weak, account, installId = state.installId, uploaded = state.uploaded] {
    const std::string path = WallpaperPath(*CreateProcessRunner());
    const std::string signature = path.empty() ? std::string() : WallpaperSignature(path);
    const std::string key = signature + "|" + account;
    std::optional<std::string> jpeg;
    VexiAccountResult result;
    const bool same = !signature.empty() && key == uploaded;
    if (!signature.empty() && !same) {
      jpeg = WallpaperThumbnailJpeg(path);
      if (jpeg) result = VexiAccount::shared().uploadHostPreview(installId, *jpeg);
    }
    orvan::MainQueue::post([weak, signature, same, key, jpeg, result] {
      auto state = weak.lock();
      if (!state) return;
      state->busy = false;
      if (signature.empty() || same) return;  // no wallpaper file, or already there
      const size_t bytes = jpeg ? jpeg->size() : 0;
      if (result.ok) {
        state->uploaded = key;
        AppLogf("[host] 已上传桌面壁纸缩略图: %zu 字节", bytes);
        return;
      }
      state->retryAfter = std::chrono::steady_clock::now() + kCoverUploadRetry;
      AppLogf("[host] 上传桌面壁纸缩略图失败: %lld %s (%zu 字节),10 分钟后再试", static_cast<long long>(result.status),
              jpeg ? result.code.c_str() : "读不出壁纸", bytes);
    });
  }).detach();
}

}  // namespace kestov
