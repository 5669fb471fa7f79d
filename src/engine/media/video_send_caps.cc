// The video send limits of peer connections: the MESH uplink budget split
// and the camera tier table.
#include "engine/media/video_send_caps.h"

#include <algorithm>

#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

constexpr int32_t kDefaultRequestedBps = 1'200'000;
constexpr int32_t kMinMeshBps = 1'000;
constexpr int32_t kMaxMeshPeerBps = 1'000'000;
constexpr int32_t kMeshUplinkBudgetBps = 4'000'000;
constexpr int32_t kLargeMeshPeers = 14;
constexpr int32_t kCameraLimitWithScreenBps = 300'000;
constexpr int32_t kCameraLimitWithScreenLargeMeshBps = 100'000;
constexpr int32_t kScreenMaxFps = 15;
constexpr int32_t kMinTierPeersWithScreen = 6;
constexpr int32_t kDefaultLongEdge = 1280;

struct CameraTier {
  int32_t longEdge;
  int32_t fps;
};

// The tier for `count` peers (count >= 2).
CameraTier TierFor(int32_t count) {
  if (count < 4) return {1280, 24};
  if (count < 6) return {960, 20};
  return {640, 15};
}

}  // namespace

int32_t RequestedVideoBps(int32_t maxBitrateBps) {
  return maxBitrateBps > 0 ? maxBitrateBps : kDefaultRequestedBps;
}

int32_t CameraLongEdge(int32_t frameWidth, int32_t frameHeight, int32_t configWidth,
                       int32_t configHeight) {
  if (frameWidth >= 1 && frameHeight >= 1) return std::max(frameWidth, frameHeight);
  if (configWidth <= 0 || configHeight <= 0) return kDefaultLongEdge;
  return std::max(configWidth, configHeight);
}

PeerSendCaps ComputeMeshSendCaps(const MeshSendInputs& in) {
  const int32_t requested = RequestedVideoBps(in.maxBitrateBps);
  const int32_t perPeer = std::clamp(requested, kMinMeshBps, kMaxMeshPeerBps);
  const int32_t budget = kMeshUplinkBudgetBps / std::max(in.peers, 1);
  const bool own = in.ownScreenTrack;

  int32_t camera = 0;
  int32_t screen = 0;
  if (own) {
    const int32_t limit = in.peers < kLargeMeshPeers
                              ? std::min(budget / 3, kCameraLimitWithScreenBps)
                              : std::min(budget / 2, kCameraLimitWithScreenLargeMeshBps);
    camera = std::min(perPeer, limit);
    screen = std::max(std::min(budget - camera, perPeer), kMinMeshBps);
  } else {
    camera = std::min(budget, perPeer);
  }
  if (in.uncapped) {
    camera = requested;
    screen = own ? requested : 0;
  }
  int32_t fps = in.fps;
  if (own && (fps < 1 || fps > kScreenMaxFps)) fps = kScreenMaxFps;
  RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh requested_bps=" << requested
                   << " peers=" << in.peers << " sharing=" << own << " camera_bps=" << camera
                   << " screen_bps=" << screen;

  PeerSendCaps caps;
  caps.videoMaxBps = camera;
  caps.videoMinBps = 0;
  caps.hasScreenCap = true;
  caps.screenMaxBps = screen;
  caps.screenMaxFps = kScreenMaxFps;
  if (!own && in.screenOnCameraTrack) {
    fps = fps > 0 ? std::min(fps, kScreenMaxFps) : kScreenMaxFps;
    caps.screenContent = true;
    caps.scaleDown = 1.0;
    RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh screen on camera track peers=" << in.peers
                     << " fps=" << fps;
  } else {
    const int32_t tierCount = own ? std::max(in.peers, kMinTierPeersWithScreen) : in.peers;
    double scale = 1.0;
    if (tierCount >= 2) {
      const CameraTier tier = TierFor(tierCount);
      if (in.longEdge > tier.longEdge) {
        scale = static_cast<double>(in.longEdge) / static_cast<double>(tier.longEdge);
      }
      fps = fps > 0 ? std::min(fps, tier.fps) : tier.fps;
    }
    caps.screenContent = false;
    caps.scaleDown = scale;
    RTC_LOG(LS_INFO) << "[VideoBitratePolicy] mesh camera tier peers=" << in.peers
                     << " source_long_edge=" << in.longEdge << " scale_down=" << scale
                     << " fps=" << fps;
  }
  caps.videoMaxFps = fps;
  return caps;
}

}  // namespace orvan::internal
