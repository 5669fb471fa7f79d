#include "session/controller/host_input_route.h"

#include "orvan/input_events.h"

namespace kestov {

void HostInputRoute::setSink(IHostInputSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
}

void HostInputRoute::setPeer(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_ = peer;
}

bool HostInputRoute::pass(const orvan::OrvanRTCInputEventObjc& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the paired controller with full access drives this machine; any
    // other member's events, or a files-only peer's, are dropped.
    if (peer_.empty() || event.fromUserId != peer_) return false;
    if (event.type < orvan::kInputEventMouseMove || event.type > orvan::kInputEventClipboard) {
      if (log_) {
        log_("[注入] 丢弃:未知事件类型 type=" + std::to_string(event.type) +
             "(协议 1=移动 2=按键 3=滚轮 4=键盘 5=剪贴板)");
      }
      return false;
    }
    if (sink_ == nullptr) return false;
    sink_->onRemoteInput(event);
  }
  // After the event is played: the line is not on the click's way.
  if (log_ && (event.type == orvan::kInputEventMouseButton || event.type == orvan::kInputEventKeyboard ||
               event.type == orvan::kInputEventClipboard)) {
    log_("[注入] 收到输入事件 type=" + std::to_string(event.type));
  }
  return true;
}

}  // namespace kestov
