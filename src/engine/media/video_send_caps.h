// The video send limits of peer connections: the MESH budget and tier table.
#pragma once

#include <cstdint>

namespace orvan::internal {

// What every peer holder gets: the camera sender's limits and, for MESH, the
// screen sender's.
struct PeerSendCaps {
  int32_t videoMaxBps = 0;
  int32_t videoMinBps = 0;
  int32_t videoMaxFps = 0;
  bool screenContent = false;
  double scaleDown = 1.0;
  bool hasScreenCap = false;
  int32_t screenMaxBps = 0;
  int32_t screenMaxFps = 0;
};

struct MeshSendInputs {
  int32_t maxBitrateBps = 0;  // encoder configuration; 0 or less: the default
  int32_t peers = 0;
  bool ownScreenTrack = false;      // the MESH screen flag
  bool screenOnCameraTrack = false;  // the camera track carries the screen
  bool uncapped = false;             // bwe.mesh_uncapped is "on"
  int32_t fps = 0;
  int32_t longEdge = 0;  // of the camera source
};

// The requested rate: the configured maximum bitrate, else 1,200,000.
int32_t RequestedVideoBps(int32_t maxBitrateBps);

// The larger side of the source's last frame when it has one, else of the
// configured size; 1280 when the configured size is not positive.
int32_t CameraLongEdge(int32_t frameWidth, int32_t frameHeight, int32_t configWidth,
                       int32_t configHeight);

// Splits a 4 Mbps uplink budget across MESH peers and picks the camera tier.
// Logs the "[VideoBitratePolicy]" lines.
PeerSendCaps ComputeMeshSendCaps(const MeshSendInputs& in);

}  // namespace orvan::internal
