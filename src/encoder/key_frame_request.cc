#include "encoder/key_frame_request.h"

namespace orvan::internal {

uint16_t KeyFrameRequestId(uint8_t number) {
  return static_cast<uint16_t>(kKeyFrameRequestIdBase | number);
}

bool KeyFrameRequestWatch::newRequest(const webrtc::VideoFrame& frame) {
  const uint16_t id = frame.id();
  if ((id & 0xff00) != kKeyFrameRequestIdBase) return false;
  const auto number = static_cast<uint8_t>(id & 0xff);
  if (number == 0 || number == lastNumber_) return false;
  lastNumber_ = number;
  return true;
}

}  // namespace orvan::internal
