#include "home/home_menu.h"

namespace kestov {

HomeMenu HomeMenuFor(const HomeModel& model, HomeHit hit) {
  HomeMenu menu;
  const bool tile = hit.kind == kHitTile || hit.kind == kHitTileFile || hit.kind == kHitTileDisconnect;
  const bool card = hit.kind == kHitRecent;
  if (hit.index < 0) return menu;
  const auto index = static_cast<size_t>(hit.index);
  bool openable = true;
  if (tile) {
    if (index >= model.mine().size()) return menu;
    menu.deviceId = model.mine()[index].deviceId;
    openable = !model.mine()[index].offline;
  } else if (card) {
    if (index >= model.recent().size()) return menu;
    menu.deviceId = model.recent()[index];
  } else {
    return menu;
  }
  if (openable) {
    menu.items.push_back({QStringLiteral("连接"), HomeMenuAction::kConnect});
    menu.items.push_back({QStringLiteral("传文件…"), HomeMenuAction::kSendFile});
  }
  menu.items.push_back({QStringLiteral("复制设备码"), HomeMenuAction::kCopyId});
  menu.items.push_back({QStringLiteral("重命名…"), HomeMenuAction::kRename});
  if (card && model.loggedIn() && !model.isMyDevice(menu.deviceId)) {
    menu.items.push_back({QStringLiteral("加入我的设备"), HomeMenuAction::kAddMyDevice});
  }
  if (tile) {
    menu.items.push_back({QStringLiteral("从我的设备移除"), HomeMenuAction::kRemoveMyDevice, true});
  } else {
    menu.items.push_back({QStringLiteral("从列表移除"), HomeMenuAction::kRemoveRecent, true});
  }
  return menu;
}

}  // namespace kestov
