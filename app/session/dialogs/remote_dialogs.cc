#include "session/dialogs/remote_dialogs.h"

#include "session/protocol/control_message.h"

namespace kestov {
namespace {

constexpr const char* kAlertTitle = "对方的系统弹窗没有处理成功";

}  // namespace

void RemoteDialogs::requestList() {
  if (hooks_.send) hooks_.send(std::string(kDialogGet));
}

const std::vector<DialogEntry>& RemoteDialogs::dialogs() const {
  static const std::vector<DialogEntry> kNone;
  return dialogs_ ? *dialogs_ : kNone;
}

void RemoteDialogs::handleReply(const std::string& text) {
  if (StartsWith(text, kDialogListPrefix)) {
    std::optional<std::vector<DialogEntry>> list = ParseDialogList(AfterPrefix(text, kDialogListPrefix));
    if (!list) return;
    const size_t before = dialogs_ ? dialogs_->size() : 0;
    dialogs_ = std::move(list);
    if (dialogs_->size() > before && hooks_.status)
      hooks_.status("对方有 " + std::to_string(dialogs_->size()) + " 个系统弹窗,可以在「更多」里处理");
    return;
  }
  if (text == kDialogOk) {
    if (hooks_.status) hooks_.status("已处理对方的系统弹窗");
    return;
  }
  if (StartsWith(text, kDialogErrPrefix)) {
    const std::string shown = DialogErrorText(AfterPrefix(text, kDialogErrPrefix));
    if (hooks_.status) hooks_.status(shown);
    if (hooks_.alert) hooks_.alert(kAlertTitle, shown);
  }
}

std::vector<RemoteDialogs::MenuEntry> RemoteDialogs::menuEntries() const {
  std::vector<MenuEntry> entries;
  if (!dialogs_) {
    entries.push_back({"处理对方系统弹窗(对方版本不支持)", false, {}});
    return entries;
  }
  if (dialogs_->empty()) {
    entries.push_back({"对方没有系统弹窗", false, {}});
    return entries;
  }
  for (const DialogEntry& dialog : *dialogs_) {
    MenuEntry entry{PeerDialogMenuTitle(dialog), true, {}};
    for (size_t i = 0; i < dialog.buttons.size(); ++i) {
      const std::string& button = dialog.buttons[i];
      entry.buttons.push_back(
          {PeerDialogButtonTitle(dialog, button), {dialog.id, static_cast<long>(i), DialogButtonFills(dialog, button)}});
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool RemoteDialogs::act(const DialogAction& action) {
  if (!hooks_.paired || !hooks_.paired() || !hooks_.send) return false;
  hooks_.send(DialogActMessage(action));
  if (hooks_.status) hooks_.status("正在处理对方的系统弹窗…");
  return true;
}

}  // namespace kestov
