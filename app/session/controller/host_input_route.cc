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
    // A connection of this id joined that the main thread has not dealt with
    // (or the other way round, and the old connection is still talking).
    if (unsettled_.count(peer_) != 0) return false;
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

void HostInputRoute::memberArrived(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int unsettled = ++unsettled_[user];
  if (unsettled == 0) unsettled_.erase(user);
  // Ahead of the main thread: the grant is the old connection's.
  if (unsettled > 0 && !peer_.empty() && user == peer_) {
    peer_.clear();
    if (log_) log_("[注入] " + user + " 来了新连接,授权随旧连接停下(等主线程收回)");
  }
}

void HostInputRoute::arrivalHandled(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--unsettled_[user] == 0) unsettled_.erase(user);
}

void HostInputRoute::clearArrivals() {
  std::lock_guard<std::mutex> lock(mutex_);
  unsettled_.clear();
}

}  // namespace kestov
