#include "session/ime/local_switch_key_watch.h"

namespace kestov {

void LocalSwitchKeyWatch::start() {
  if (started_) return;
  started_ = true;
  recordedId_ = CurrentSourceId(local_.list());
}

void LocalSwitchKeyWatch::onLocalSourcesChanged() {
  if (!started_) return;
  const std::string current = CurrentSourceId(local_.list());
  // Our own putting back arrives here too and finds the recorded id.
  if (current.empty() || current == recordedId_) return;
  const bool forHost = !recordedId_.empty() && hooks_.keyboardGoesToHost && hooks_.keyboardGoesToHost() &&
                       hooks_.hostListKnown && hooks_.hostListKnown();
  if (!forHost) {
    recordedId_ = current;
    return;
  }
  if (hooks_.log) hooks_.log("[输入法] 画面里按了切换输入法:本机切回 " + recordedId_ + ",让对方切到下一个");
  local_.selectSourceId(recordedId_);
  if (hooks_.sendNext) hooks_.sendNext();
}

}  // namespace kestov
