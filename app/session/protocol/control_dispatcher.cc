#include "session/protocol/control_dispatcher.h"

#include <array>
#include <string_view>

#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr std::string_view kFileBeginPrefix = "file:begin=";
constexpr std::string_view kUnauthorizedFileReply = "file:reject=unauthorized";
constexpr std::string_view kLostNotice = "pair:lost";

// Log lines of members without standing: a burst for a rightful controller's
// pairing, then two a second however many texts arrive.
constexpr double kOutsiderLogBurst = 40;
constexpr double kOutsiderLogPerSecond = 2;

// Families a controller accepts only once paired. The display list and the
// encoder settings come before; where the host's focus is, only after.
constexpr std::string_view kScreenFocusPrefix = "scr:focus=";
constexpr std::array<std::string_view, 10> kControllerPairedOnly = {
    kClipFamily, kPrivacyFamily, kSystemPrefix, kInputSourceFamily, kDialogFamily,
    kDockFamily, kHostNamePrefix, kLockFamily,  kFileFamily,        kScreenFocusPrefix};

}  // namespace

ControlDispatcher::ControlDispatcher(SessionRole role, ControlChannel& channel, IPeerGate& gate,
                                     IControlRoutes& routes, SessionLogSink log, LogBudget::Clock clock)
    : role_(role),
      channel_(channel),
      gate_(gate),
      routes_(routes),
      log_(std::move(log)),
      outsiderLog_(kOutsiderLogBurst, kOutsiderLogPerSecond, std::move(clock)) {}

void ControlDispatcher::log(const std::string& line) const {
  if (log_) log_(line);
}

ControlDispatcher::QuietScope::QuietScope(ControlDispatcher& dispatcher, bool on)
    : dispatcher_(dispatcher), was_(dispatcher.quiet_) {
  dispatcher_.quiet_ = was_ || on;
  dispatcher_.channel_.setQuiet(dispatcher_.quiet_);
}

ControlDispatcher::QuietScope::~QuietScope() {
  dispatcher_.quiet_ = was_;
  dispatcher_.channel_.setQuiet(was_);
}

bool ControlDispatcher::mayLogOutsider() {
  uint64_t heldBack = 0;
  if (!outsiderLog_.take(&heldBack)) return false;
  if (heldBack > 0) log("[pair] 未配对成员发来的消息太多,略去 " + std::to_string(heldBack) + " 条的日志");
  return true;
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
    if (fromHost && gate_.paired() && !gate_.authorizedFilesOnly()) {
      routes_.onCursorMessage(std::string(AfterPrefix(text, kCursorFamily)));
    }
    return;
  }
  if (StartsWith(text, kCursorPosFamily)) {
    if (fromHost && gate_.paired() && !gate_.authorizedFilesOnly()) {
      routes_.onCursorPositionMessage(std::string(AfterPrefix(text, kCursorPosFamily)));
    }
    return;
  }
  if (!fromHost) {
    if (mayLogOutsider()) {
      log("[pair] <- " + LoggableUserId(from) + " : " + LoggableControlMessage(text));
      log("[pair] 不是所连被控端发来的,丢弃: from=" + LoggableUserId(from));
    }
    return;
  }
  log("[pair] <- " + LoggableUserId(from) + " : " + LoggableControlMessage(text));
  if (StartsWith(text, kPairFamily)) {
    routes_.onPairMessage(from, text);
    return;
  }
  if (gate_.authorizedFilesOnly() && !StartsWith(text, kFileFamily)) {
    log("[pair] 只传文件的会话,不理: " + LoggableControlMessage(text));
    return;
  }
  for (std::string_view family : kControllerPairedOnly) {
    if (StartsWith(text, family) && !gate_.paired()) return;
  }
  route(from, text);
}

void ControlDispatcher::dispatchOnHost(const std::string& from, const std::string& text) {
  if (IsCursorTraffic(text)) return;
  const std::string authorized = gate_.authorizedPeer();
  const bool standing = !authorized.empty() && from == authorized;
  // What a message of a member without standing makes the session log or
  // answer while its log budget is spent stays quiet: its receive line, the
  // gate's line and the replies and lines of the handler it reaches.
  const bool logged = standing || mayLogOutsider();
  const QuietScope quiet(*this, !logged);
  if (logged) log("[pair] <- " + LoggableUserId(from) + " : " + LoggableControlMessage(text));
  if (StartsWith(text, kPairFamily)) {
    routes_.onPairMessage(from, text);
    return;
  }
  if (!standing) {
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
  if (!quiet_) {
    log("[host] 闸门拦下未授权指令: from=" + LoggableUserId(from) + " authorized=" +
        (authorized.empty() ? std::string("(none)") : LoggableUserId(authorized)) +
        " msg=" + LoggableControlMessage(text));
  }
  if (gate_.takeLostPeerNotice(from)) {
    channel_.sendTo(from, std::string(kLostNotice));
  } else if (StartsWith(text, kFileBeginPrefix) && !quiet_) {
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
