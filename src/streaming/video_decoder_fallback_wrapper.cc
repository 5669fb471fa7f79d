#include "streaming/video_decoder_fallback_wrapper.h"

#include "internal/webrtc_compat.h"

namespace orvan::internal {

FallbackDecoderWrapper::FallbackDecoderWrapper(std::vector<std::unique_ptr<IVideoDecoder>> candidates)
    : candidates_(std::move(candidates)) {}

FallbackDecoderWrapper::~FallbackDecoderWrapper() {
  for (auto& candidate : candidates_) {
    if (candidate) candidate->release();
  }
  while (!candidates_.empty()) candidates_.pop_back();
}

bool FallbackDecoderWrapper::init(int codec, int width, int height, const uint8_t* extradata, int extradataSize) {
  active_ = nullptr;
  fallbackReason_.clear();
  std::string failed;
  for (auto& candidate : candidates_) {
    if (!candidate) continue;
    candidate->setFrameCallback(frameCallback_);
    if (candidate->init(codec, width, height, extradata, extradataSize)) {
      RTC_LOG(LS_WARNING) << "FallbackDecoder: using " << candidate->name();
      active_ = candidate.get();
      if (!failed.empty()) {
        fallbackReason_ = failed + " init failed";
        RTC_LOG(LS_WARNING) << "FallbackDecoder: fallback reason: " << fallbackReason_;
      }
      return true;
    }
    RTC_LOG(LS_WARNING) << "FallbackDecoder: " << candidate->name() << " init failed, trying next";
    if (!failed.empty()) failed += ", ";
    failed += candidate->name();
    candidate->release();
  }
  RTC_LOG(LS_ERROR) << "FallbackDecoder: all candidates failed";
  fallbackReason_ = failed.empty() ? "no decoder candidates" : failed + " init failed";
  return false;
}

bool FallbackDecoderWrapper::decode(const uint8_t* data, int size, int64_t ptsNs) {
  return active_ ? active_->decode(data, size, ptsNs) : false;
}

void FallbackDecoderWrapper::release() {
  for (auto& candidate : candidates_) {
    if (candidate) candidate->release();
  }
  active_ = nullptr;
}

void FallbackDecoderWrapper::flush() {
  if (active_) active_->flush();
}

void FallbackDecoderWrapper::drain() {
  if (active_) active_->drain();
}

const char* FallbackDecoderWrapper::name() const { return active_ ? active_->name() : "FallbackDecoder(none)"; }

bool FallbackDecoderWrapper::needsSoftwareFallback() const {
  return active_ ? active_->needsSoftwareFallback() : false;
}

bool FallbackDecoderWrapper::emitsInDecodeOrder() const { return active_ ? active_->emitsInDecodeOrder() : false; }

void FallbackDecoderWrapper::setAsyncOutput(bool enabled) {
  if (active_) active_->setAsyncOutput(enabled);
}

void FallbackDecoderWrapper::setFrameCallback(VideoFrameCallback callback) {
  frameCallback_ = callback;
  if (active_) active_->setFrameCallback(std::move(callback));
}

}  // namespace orvan::internal
