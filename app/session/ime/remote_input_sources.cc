#include "session/ime/remote_input_sources.h"

#include "session/ime/input_source_list.h"
#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr const char* kMenuPrefix = "对方输入法:";

std::string CurrentName(const std::vector<InputSourceEntry>& entries) {
  std::string name;
  for (const InputSourceEntry& entry : entries) {
    if (entry.cur) name = entry.name;
  }
  return name;
}

}  // namespace

const std::vector<InputSourceEntry>& RemoteInputSources::entries() const {
  static const std::vector<InputSourceEntry> kNone;
  return list_ ? *list_ : kNone;
}

std::string RemoteInputSources::currentName() const { return CurrentName(entries()); }

void RemoteInputSources::handleReply(const std::string& text) {
  if (!StartsWith(text, kInputSourceListPrefix)) return;
  std::string why;
  std::optional<std::vector<InputSourceEntry>> parsed =
      ParseInputSourceList(AfterPrefix(text, kInputSourceListPrefix), &why);
  if (!parsed) {
    if (hooks_.log) hooks_.log("[输入法] 对方的输入法列表不收: " + why);
    return;
  }
  const std::string before = list_ ? CurrentName(*list_) : std::string();
  const std::string after = CurrentName(*parsed);
  list_ = std::move(parsed);
  if (hooks_.log) {
    hooks_.log("[输入法] 对方输入法 " + std::to_string(list_->size()) +
               " 个,当前: " + LoggableControlMessage(after.empty() ? "(无)" : after));
  }
  if (!before.empty() && !after.empty() && before != after && hooks_.status) hooks_.status(kMenuPrefix + after);
  if (hooks_.changed) hooks_.changed();
}

void RemoteInputSources::clear() {
  if (!list_) return;
  list_.reset();
  if (hooks_.changed) hooks_.changed();
}

std::string RemoteInputSources::menuTitle() const {
  if (!list_) return "对方输入法(对方版本不支持)";
  if (list_->empty()) return "对方输入法(读不到)";
  const std::string current = CurrentName(*list_);
  return current.empty() ? "对方输入法" : kMenuPrefix + current;
}

bool RemoteInputSources::select(size_t index) {
  if (!hooks_.paired || !hooks_.paired() || !hooks_.send || !list_ || index >= list_->size()) return false;
  const InputSourceEntry& entry = (*list_)[index];
  if (!IsUsableInputSourceId(entry.id)) return false;
  hooks_.send(std::string(kInputSourceSetPrefix) + entry.id);
  if (hooks_.status) hooks_.status("正在切换对方输入法:" + entry.name);
  return true;
}

}  // namespace kestov
