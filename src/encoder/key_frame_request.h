// Key-frame requests from a local video source to the SDK encoders it feeds.
// This libwebrtc has no per-encoding key-frame flag; what it does carry
// unchanged from a source to the encoder is the frame id. A source that wants
// a key frame stamps the next few frames with a request number in a reserved
// id range (a few, so that a frame dropped on the way does not lose the
// request); each encoder forces one key frame per new number.
#pragma once

#include <cstdint>

#include "api/video/video_frame.h"

namespace orvan::internal {

// Frames that carry a request: kKeyFrameRequestIdBase + number (1 to 255).
inline constexpr uint16_t kKeyFrameRequestIdBase = 0xff00;
// How many frames after a request carry its number.
inline constexpr int kKeyFrameRequestFrames = 5;

// The id that stamps request `number` (1 to 255).
uint16_t KeyFrameRequestId(uint8_t number);

// A frame id as the send-path timestamp probe reads it: ids in the request
// range are request stamps, not probe ids (0: the frame is not followed).
inline uint16_t ProbeFrameId(uint16_t id) { return id > kKeyFrameRequestIdBase ? 0 : id; }

// Tells an encoder when a frame carries a request it has not honoured yet.
// Used on the encoder's own thread.
class KeyFrameRequestWatch {
 public:
  // True for the first frame of each new request number.
  bool newRequest(const webrtc::VideoFrame& frame);

 private:
  uint8_t lastNumber_ = 0;
};

}  // namespace orvan::internal
