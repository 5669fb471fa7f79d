#include "rtc_base/logging.h"
#include "streaming_manager/pusher.h"
#include "streaming_manager/rtmp_publisher.h"
#include "streaming_manager/whip_publisher.h"

namespace orvan::internal {

std::shared_ptr<IPusher> PusherFactory::createRtmpPusher() { return std::make_shared<RtmpPublisher>(); }
std::shared_ptr<IPusher> PusherFactory::createWhipPusher() { return std::make_shared<WhipPublisher>(); }

std::shared_ptr<IPusher> PusherFactory::create(StreamingProtocol protocol) {
  switch (protocol) {
    case StreamingProtocol::RTMP: return createRtmpPusher();
    case StreamingProtocol::RTC: return createWhipPusher();
  }
  RTC_LOG(LS_ERROR) << "StreamingManager" << ": Unknown protocol";
  return nullptr;
}

}  // namespace orvan::internal
