#include "session/protocol/control_channel.h"

#include "session/protocol/control_message.h"

namespace kestov {

ControlChannel::ControlChannel(IControlTransport& transport, SessionLogSink log)
    : transport_(transport), log_(std::move(log)) {}

void ControlChannel::sendTo(const std::string& user, const std::string& text) {
  if (user.empty() || text.empty() || !transport_.inChannel()) return;
  transport_.sendText(user, text);
  if (!quiet_ && !IsCursorTraffic(text) && log_) {
    log_("[pair] -> " + LoggableUserId(user) + " : " + LoggableControlMessage(text));
  }
}

void ControlChannel::send(const std::string& text) { sendTo(remoteUserId_, text); }

}  // namespace kestov
