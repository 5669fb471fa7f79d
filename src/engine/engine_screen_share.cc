// The facade's screen-sharing and video-encoder operations: argument checks
// and the encoder configuration stay here, the capture work belongs to the
// screen-share component (screenshare/).
#include <algorithm>

#include "engine/core/engine_webrtc_context.h"
#include "engine/group_session_controller.h"
#include "engine/interactive_engine_impl.h"
#include "internal/executor_checks.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr int32_t kDefaultShareFps = 30;
constexpr int32_t kUnsetBitrateBps = 1'200'000;
// A GROUP publish without a configured minimum keeps this one.
constexpr int32_t kGroupMinKbps = 100;

}  // namespace

ErrorCode InteractiveEngineImpl::startScreenShare(const ScreenShareParams& params) {
  RTC_LOG(LS_INFO) << "Start screen share (legacy)";
  DesktopCaptureConfig config;
  config.width = params.outputWidth;
  config.height = params.outputHeight;
  config.fps = params.frameRate >= 1 ? params.frameRate : kDefaultShareFps;
  config.captureCursor = true;
  config.separateCursor = false;
  config.preferDxgi = true;
  return startScreenCapture(0, config);
}

ErrorCode InteractiveEngineImpl::startScreenCapture(int32_t screenId,
                                                    const DesktopCaptureConfig& config) {
  if (!isInitialized()) return ERR_NOT_INITIALIZED;
  screenShare_->startScreenCapture(screenId, config);
  return ERR_OK;
}

ErrorCode InteractiveEngineImpl::stopScreenShare() {
  RTC_LOG(LS_INFO) << "Stop screen share";
  return stopScreenCapture(0);
}

ErrorCode InteractiveEngineImpl::stopScreenCapture(int32_t screenId) {
  screenShare_->stopScreenCapture(screenId);
  return ERR_OK;
}

bool InteractiveEngineImpl::isScreenSharing() const { return media_->screenSharing(); }

std::vector<ScreenInfo> InteractiveEngineImpl::getAvailableScreens() const {
  return screenShare_->availableScreens();
}

CaptureGeometry InteractiveEngineImpl::getCaptureGeometry() const {
  return screenShare_->captureGeometry();
}

void InteractiveEngineImpl::setCaptureFrameInterceptor(CaptureFrameInterceptor interceptor) {
  screenShare_->setCaptureFrameInterceptor(std::move(interceptor));
}

void InteractiveEngineImpl::setRenderFrameInterceptor(RenderFrameInterceptor interceptor) {
  screenShare_->setRenderFrameInterceptor(std::move(interceptor));
}

ErrorCode InteractiveEngineImpl::setVideoEncoderConfiguration(const VideoEncoderConfig& config) {
  postControl([this, config] { setVideoEncoderConfigurationOnCtrl(config); });
  return ERR_OK;
}

void InteractiveEngineImpl::setVideoEncoderConfigurationOnCtrl(const VideoEncoderConfig& config) {
  ORVAN_DCHECK_RUN_ON(controlThread());
  RTC_LOG(LS_INFO) << "Set video encoder config: " << config.width << "x" << config.height
                   << " @ " << config.frameRate << "fps, max " << config.maxBitrate / 1000
                   << "kbps";
  {
    std::lock_guard<std::mutex> lock(encoderLock_);
    videoEncoderConfig_ = config;
  }
  publishBitrateBps_.store(config.maxBitrate >= 1 ? config.maxBitrate : kUnsetBitrateBps);
  publishWidth_.store(config.width);
  publishHeight_.store(config.height);
  publishFps_.store(config.frameRate);

  // Both sides set a limit, both 0 remove it; anything else leaves it.
  if (webrtc_ && webrtc_->cameraSource) {
    if (config.width >= 1 && config.height >= 1) {
      webrtc_->cameraSource->setMaxEncodeResolution(config.width, config.height);
    } else if (config.width == 0 && config.height == 0) {
      webrtc_->cameraSource->setMaxEncodeResolution(0, 0);
    }
  }
  media_->applyVideoSendCaps();
  screenShare_->applyEncoderConfig(config.width, config.height, config.frameRate);

  // GROUP publishers take the new video as it is; the conference uses the
  // configured bitrate and never shares it out by the number of members.
  const int32_t maxKbps = config.maxBitrate >= 1 ? config.maxBitrate / 1000 : 0;
  const int32_t minKbps = config.minBitrate >= 1 ? config.minBitrate / 1000 : kGroupMinKbps;
  const int32_t kbps = std::max(1, (config.maxBitrate >= 1 ? config.maxBitrate : kUnsetBitrateBps) / 1000);
  for (const SessionPtr& session : sessions().sessionsSnapshot()) {
    if (session->callType() != GROUP) continue;
    const std::shared_ptr<GroupSessionController> group = session->group();
    if (!group) continue;
    group->updatePublishVideoConfig(config.width, config.height, config.frameRate, maxKbps, minKbps);
    RTC_LOG(LS_INFO) << "[Conf] publish bitrate -> " << kbps
                     << "kbps(会议按配置值推流,不按人数分摊)";
    group->setPublishVideoBitrate(kbps);
  }
}

}  // namespace orvan
