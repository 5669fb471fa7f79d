#include "session/ime/host_input_source_responder.h"

#include "session/ime/input_source_list.h"
#include "session/protocol/control_message.h"

namespace kestov {

HostInputSourceResponder::HostInputSourceResponder(IInputSources& sources, ISessionScheduler& scheduler, Hooks hooks)
    : sources_(sources), scheduler_(scheduler), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true)) {}

HostInputSourceResponder::~HostInputSourceResponder() {
  *alive_ = false;
  for (uint64_t task : {afterSwitchTask_, changeTask_}) {
    if (task != 0) scheduler_.cancel(task);
  }
}

void HostInputSourceResponder::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

void HostInputSourceResponder::sendList() {
  const std::string peer = hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string();
  if (peer.empty() || !hooks_.send) return;
  hooks_.send(peer, InputSourceListMessage(sources_.list()));
}

void HostInputSourceResponder::sendListLater(double seconds, uint64_t* task) {
  if (*task != 0) scheduler_.cancel(*task);
  std::weak_ptr<bool> alive = alive_;
  *task = scheduler_.postDelayed(seconds, [this, alive, task] {
    if (alive.expired() || !*alive.lock()) return;
    *task = 0;
    sendList();
  });
}

void HostInputSourceResponder::onSourcesChanged() {
  // A new keymap arrives as several notices.
  if (changeTask_ != 0) return;
  sendListLater(kChangeCoalesceSeconds, &changeTask_);
}

void HostInputSourceResponder::handleMessage(const std::string& from, const std::string& text) {
  const std::string peer = hooks_.fullAccessPeer ? hooks_.fullAccessPeer() : std::string();
  if (peer.empty() || from != peer) return;
  if (text == kInputSourceGet) {
    sendList();
    return;
  }
  if (text == kInputSourceNext) {
    sources_.selectNext();
  } else if (StartsWith(text, kInputSourceSetPrefix)) {
    const std::string id(AfterPrefix(text, kInputSourceSetPrefix));
    bool known = false;
    if (IsUsableInputSourceId(id)) {
      for (const InputSourceEntry& entry : sources_.list()) known = known || entry.id == id;
    }
    if (!known) {
      log("[输入法] 没有这个输入法: " + LoggableControlMessage(id));
    } else {
      const bool ok = sources_.selectSourceId(id);
      log("[输入法] 切到 " + id + " -> " + (ok ? "0" : "-1"));
    }
  } else {
    return;
  }
  sendListLater(kListAfterSwitchSeconds, &afterSwitchTask_);
}

}  // namespace kestov
