// Sender caps of a PeerHolder, key-frame requests and the FlexFEC summary.
#include <algorithm>
#include <string>
#include <utility>

#include "api/transport/bitrate_settings.h"
#include "engine/peers/peer_observers.h"

namespace orvan {
namespace {

// Camera minimum when the caller gives none; the screen minimum is at most this.
constexpr int kDefaultMinBitrateBps = 30000;
constexpr double kMinScaleDownBy = 1.0;

constexpr char kRtpMapPrefix[] = "a=rtpmap:";
constexpr char kFlexfecMapMarker[] = " flexfec-03/";
constexpr char kRtcpFbPrefix[] = "a=rtcp-fb:";
constexpr char kRtxFecParam[] = "x-orvan-rtxfec";

// The line of `text` that starts at `begin`, without its line break.
std::string LineFrom(const std::string& text, size_t begin) {
  const size_t end = text.find_first_of("\r\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

void PeerHolder::setVideoSendCap(int maxBitrateBps, int minBitrateBps, int maxFps,
                                 bool screenContent, double scaleDownBy) {
  if (maxBitrateBps < 1 || !videoSender_) return;
  const int minBps =
      std::min(maxBitrateBps, minBitrateBps >= 1 ? minBitrateBps : kDefaultMinBitrateBps);
  // Before negotiation the sender has no encodings: the cap waits for it.
  webrtc::RtpParameters parameters = videoSender_->GetParameters();
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    if (parameters.encodings.empty()) {
      pendingVideoCap_ =
          VideoCapRequest{maxBitrateBps, minBitrateBps, maxFps, screenContent, scaleDownBy};
      return;
    }
    pendingVideoCap_.reset();
  }
  for (auto& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = maxBitrateBps;
    encoding.min_bitrate_bps = minBps;
    if (maxFps >= 1) encoding.max_framerate = maxFps;
    encoding.scale_resolution_down_by = std::max(scaleDownBy, kMinScaleDownBy);
  }
  if (screenContent) {
    parameters.degradation_preference = webrtc::DegradationPreference::DISABLED;
  } else {
    parameters.degradation_preference.reset();
  }
  if (const webrtc::RTCError error = videoSender_->SetParameters(parameters); !error.ok()) {
    PEER_LOG(LS_WARNING, peerId_) << "]: SetParameters failed: " << error.message();
    return;
  }
  videoMaxBitrateBps_ = maxBitrateBps;
  videoMinBitrateBps_ = minBps;
  applyBitrateSettings();
  PEER_LOG(LS_INFO, peerId_) << "]: video send cap " << maxBitrateBps / 1000 << "kbps"
                             << (maxFps >= 1 ? " @" + std::to_string(maxFps) + "fps" : "")
                             << (screenContent ? " screen(no degradation)" : "")
                             << " (BWE bounded, start left to WebRTC)";
}

void PeerHolder::setScreenSendCap(int maxBitrateBps, int maxFps) {
  if (disposed_.load() || !screenSender_) return;
  const int cap = std::max(maxBitrateBps, 0);
  screenMaxBitrateBps_ = cap;
  webrtc::RtpParameters parameters = screenSender_->GetParameters();
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    if (parameters.encodings.empty() && cap >= 1) {
      pendingScreenCap_ = ScreenCapRequest{cap, maxFps};  // see setVideoSendCap
    } else {
      pendingScreenCap_.reset();
    }
  }
  if (!parameters.encodings.empty() && cap >= 1) {
    for (auto& encoding : parameters.encodings) {
      encoding.max_bitrate_bps = cap;
      encoding.min_bitrate_bps = std::min(cap, kDefaultMinBitrateBps);
      if (maxFps >= 1) encoding.max_framerate = maxFps;
    }
    parameters.degradation_preference = webrtc::DegradationPreference::DISABLED;
    if (const webrtc::RTCError error = screenSender_->SetParameters(parameters); !error.ok()) {
      PEER_LOG(LS_WARNING, peerId_) << "]: screen SetParameters failed: " << error.message();
    }
  }
  applyBitrateSettings();
  PEER_LOG(LS_INFO, peerId_) << "]: screen send cap " << cap / 1000 << "kbps"
                             << (maxFps >= 1 ? " @" + std::to_string(maxFps) + "fps" : "");
}

void PeerHolder::applyBitrateSettings() {
  const int32_t videoMax = videoMaxBitrateBps_.load();
  if (videoMax <= 0) return;
  auto pc = peerConnection();
  if (!pc || pc->signaling_state() == webrtc::PeerConnectionInterface::kClosed) return;
  webrtc::BitrateSettings settings;
  settings.min_bitrate_bps = videoMinBitrateBps_.load();
  settings.max_bitrate_bps = videoMax + screenMaxBitrateBps_.load();
  if (const webrtc::RTCError error = pc->SetBitrate(settings); !error.ok()) {
    PEER_LOG(LS_WARNING, peerId_) << "]: SetBitrate failed: " << error.message();
  }
}

void PeerHolder::applyPendingSendCaps() {
  std::optional<VideoCapRequest> video;
  std::optional<ScreenCapRequest> screen;
  {
    std::lock_guard<std::mutex> lock(mediaMutex_);
    video = std::exchange(pendingVideoCap_, std::nullopt);
    screen = std::exchange(pendingScreenCap_, std::nullopt);
  }
  if (disposed_.load()) return;
  if (video) {
    setVideoSendCap(video->maxBitrateBps, video->minBitrateBps, video->maxFps, video->screenContent,
                    video->scaleDownBy);
  }
  if (screen) setScreenSendCap(screen->maxBitrateBps, screen->maxFps);
}

namespace internal {

void RequestKeyFrame(webrtc::RtpSenderInterface* sender, const char* tag) {
  if (sender == nullptr || sender->GetParameters().encodings.empty()) return;
  // This libwebrtc has no per-encoding key-frame flag: the sender's source
  // asks the SDK encoders it feeds instead (frame ids carry the request).
  const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = sender->track();
  if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) {
    RTC_LOG(LS_WARNING) << tag << ": key frame request failed: no video track";
    return;
  }
  webrtc::VideoTrackSourceInterface* source =
      static_cast<webrtc::VideoTrackInterface*>(track.get())->GetSource();
  if (source == nullptr) {
    RTC_LOG(LS_WARNING) << tag << ": key frame request failed: the track has no source";
    return;
  }
  source->GenerateKeyFrame();
  RTC_LOG(LS_INFO) << tag << ": key frame requested";
}

}  // namespace internal

std::string FlexfecSdpLines(const std::string& sdp) {
  std::string payloadType;
  for (size_t at = sdp.find(kRtpMapPrefix); at != std::string::npos;
       at = sdp.find(kRtpMapPrefix, at + 1)) {
    const std::string line = LineFrom(sdp, at);
    if (line.find(kFlexfecMapMarker) == std::string::npos) continue;
    const size_t start = sizeof(kRtpMapPrefix) - 1;
    payloadType = line.substr(start, line.find(' ') - start);
    break;
  }
  if (payloadType.empty()) return "";
  std::string summary = "flexfec-03 pt=" + payloadType + " rtcp-fb:";
  const std::string feedback = kRtcpFbPrefix + payloadType + " ";
  bool any = false;
  for (size_t at = sdp.find(feedback); at != std::string::npos; at = sdp.find(feedback, at + 1)) {
    summary += " [" + LineFrom(sdp, at + feedback.size()) + "]";
    any = true;
  }
  if (!any) summary += " (none)";
  summary += std::string(" x-orvan-rtxfec=") +
             (sdp.find(feedback + kRtxFecParam) != std::string::npos ? "yes" : "no");
  return summary;
}

}  // namespace orvan
