// Operations whose machinery (peers, media, statistics, the peer
// server) this build does not have: they answer "not supported", getters the
// neutral value, each with one log line.
#include "engine/interactive_engine_impl.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

ErrorCode NotSupported(const char* operation) {
  RTC_LOG(LS_WARNING) << operation << ": not supported in this build";
  return ERR_NOT_SUPPORTED;
}

void NothingToReport(const char* operation) {
  RTC_LOG(LS_INFO) << operation << ": not supported in this build, nothing to report";
}

}  // namespace

ErrorCode InteractiveEngineImpl::setVideoEncoderConfiguration(const VideoEncoderConfig&) {
  return NotSupported("setVideoEncoderConfiguration");
}

ErrorCode InteractiveEngineImpl::startScreenShare(const ScreenShareParams&) {
  return NotSupported("startScreenShare");
}

ErrorCode InteractiveEngineImpl::stopScreenShare() { return NotSupported("stopScreenShare"); }

bool InteractiveEngineImpl::isScreenSharing() const { return media_->screenSharing(); }

CaptureGeometry InteractiveEngineImpl::getCaptureGeometry() const {
  NothingToReport("getCaptureGeometry");
  return {};
}

void InteractiveEngineImpl::setCaptureFrameInterceptor(CaptureFrameInterceptor) {
  NotSupported("setCaptureFrameInterceptor");
}

void InteractiveEngineImpl::setRenderFrameInterceptor(RenderFrameInterceptor) {
  NotSupported("setRenderFrameInterceptor");
}

int32_t InteractiveEngineImpl::applyPlaybackDevice(const std::string&) {
  return NotSupported("applyPlaybackDevice");
}

int32_t InteractiveEngineImpl::applyRecordingDevice(const std::string&) {
  return NotSupported("applyRecordingDevice");
}

}  // namespace orvan
