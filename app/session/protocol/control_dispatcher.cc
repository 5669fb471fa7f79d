#include "session/protocol/control_dispatcher.h"

#include <array>
#include <string_view>

#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr std::string_view kFileBeginPrefix = "file:begin=";
constexpr std::string_view kUnauthorizedFileReply = "file:reject=unauthorized";
constexpr std::string_view kLostNotice = "pair:lost";

// Families a controller accepts only once paired.
constexpr std::array<std::string_view, 9> kControllerPairedOnly = {
    kClipFamily, kPrivacyFamily, kSystemPrefix, kInputSourceFamily, kDialogFamily,
    kDockFamily, kHostNamePrefix, kLockFamily,  kFileFamily};

}  // namespace

ControlDispatcher::ControlDispatcher(SessionRole role, ControlChannel& channel, IPeerGate& gate,
                                     IControlRoutes& routes, SessionLogSink log)
    : role_(role), channel_(channel), gate_(gate), routes_(routes), log_(std::move(log)) {}

void ControlDispatcher::log(const std::string& line) const {
  if (log_) log_(line);
}

void ControlDispatcher::dispatch(const std::string& from, const std::string& text) {
  if (role_ == SessionRole::kController) {
    dispatchOnController(from, text);
  } else {
    dispatchOnHost(from, text);
  }
}

void ControlDispatcher::dispatchOnController(const std::string& from, const std::string& text) {
  // Only the host of the joined channel speaks to a controller; a third member
  // of the channel could otherwise forge results, cursor images or files.
  const bool fromHost = !from.empty() && from == channel_.remoteUserId();
  if (StartsWith(text, kCursorFamily)) {
    if (fromHost && gate_.paired()) routes_.onCursorMessage(std::string(AfterPrefix(text, kCursorFamily)));
    return;
  }
  if (StartsWith(text, kCursorPosFamily)) return;
  log("[pair] <- " + from + " : " + LoggableControlMessage(text));
  if (!fromHost) {
    log("[pair] 不是所连被控端发来的,丢弃: from=" + from);
    return;
  }
  if (StartsWith(text, kPairFamily)) {
    routes_.onPairMessage(from, text);
    return;
  }
  for (std::string_view family : kControllerPairedOnly) {
    if (StartsWith(text, family) && !gate_.paired()) return;
  }
  route(from, text);
}

void ControlDispatcher::dispatchOnHost(const std::string& from, const std::string& text) {
  if (IsCursorTraffic(text)) return;
  log("[pair] <- " + from + " : " + LoggableControlMessage(text));
  if (StartsWith(text, kPairFamily)) {
    routes_.onPairMessage(from, text);
    return;
  }
  const std::string authorized = gate_.authorizedPeer();
  if (authorized.empty() || from != authorized) {
    refuseOnHost(from, text);
    return;
  }
  if (gate_.authorizedFilesOnly() && !StartsWith(text, kFileFamily)) {
    log("[host] 只传文件的连接,不理: " + LoggableControlMessage(text));
    return;
  }
  route(from, text);
}

void ControlDispatcher::refuseOnHost(const std::string& from, const std::string& text) {
  const std::string authorized = gate_.authorizedPeer();
  log("[host] 闸门拦下未授权指令: from=" + from + " authorized=" +
      (authorized.empty() ? std::string("(none)") : authorized) + " msg=" + LoggableControlMessage(text));
  if (gate_.takeLostPeerNotice(from)) {
    channel_.sendTo(from, std::string(kLostNotice));
  } else if (StartsWith(text, kFileBeginPrefix)) {
    channel_.sendTo(from, std::string(kUnauthorizedFileReply));
    routes_.onStatus("对端未配对就发来文件,已拒收");
  }
}

void ControlDispatcher::route(const std::string& from, const std::string& text) {
  const bool controller = role_ == SessionRole::kController;
  if (StartsWith(text, kClipFamily)) {
    routes_.onClipMessage(from, text);
  } else if (StartsWith(text, kPrivacyFamily)) {
    routes_.onPrivacyMessage(from, text);
  } else if (StartsWith(text, kSystemPrefix)) {
    if (controller) routes_.onPeerSystem(std::string(AfterPrefix(text, kSystemPrefix)));
  } else if (StartsWith(text, kCapsLockPrefix)) {
    if (!controller) routes_.onCapsLock(AfterPrefix(text, kCapsLockPrefix) == "1");
  } else if (StartsWith(text, kKeyboardFamily)) {
    if (!controller) routes_.onKeyboardMessage(from, text);
  } else if (StartsWith(text, kInputSourceFamily)) {
    routes_.onInputSourceMessage(from, text);
  } else if (StartsWith(text, kDialogFamily)) {
    routes_.onDialogMessage(from, text);
  } else if (StartsWith(text, kDockFamily)) {
    routes_.onDockMessage(from, text);
  } else if (StartsWith(text, kHostNamePrefix)) {
    if (controller) routes_.onHostName(std::string(AfterPrefix(text, kHostNamePrefix)));
  } else if (StartsWith(text, kLockFamily)) {
    routes_.onLockMessage(from, text);
  } else if (StartsWith(text, kScreenFamily)) {
    routes_.onScreenMessage(from, text);
  } else if (StartsWith(text, kEncoderFamily)) {
    routes_.onEncoderMessage(from, text);
  } else if (StartsWith(text, kFileFamily)) {
    routes_.onFileMessage(from, text);
  }
}

}  // namespace kestov
