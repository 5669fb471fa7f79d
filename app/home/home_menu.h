// The context menu of a device tile or a recent card: which items, in which
// order, for which device.
#pragma once

#include <QString>

#include <string>
#include <vector>

#include "home/home_device.h"
#include "home/home_model.h"

namespace kestov {

enum class HomeMenuAction { kConnect, kSendFile, kCopyId, kRename, kAddMyDevice, kRemoveMyDevice, kRemoveRecent };

struct HomeMenuItem {
  QString title;
  HomeMenuAction action;
  bool separatorBefore = false;
};

struct HomeMenu {
  std::string deviceId;  // what every item acts on
  std::vector<HomeMenuItem> items;  // empty: no menu here
};

// A tile (its file and disconnect buttons count as the tile) or a recent
// card inside its list; nothing anywhere else.
HomeMenu HomeMenuFor(const HomeModel& model, HomeHit hit);

}  // namespace kestov
