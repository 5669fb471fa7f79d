#include "home/home_model.h"

#include <algorithm>

namespace kestov {

void HomeModel::filterLists() {
  mine_.clear();
  for (const VexiHomeDevice& device : mineAll_) {
    if (device.deviceId != localId_) mine_.push_back(device);
  }
  recent_.clear();
  for (const std::string& id : recentAll_) {
    if (id != localId_) recent_.push_back(id);
  }
}

bool HomeModel::isMyDevice(const std::string& id) const {
  return std::any_of(mine_.begin(), mine_.end(), [&](const VexiHomeDevice& d) { return d.deviceId == id; });
}

HomeChange HomeModel::setLocalId(const std::string& id) {
  localId_ = id;
  filterLists();
  return HomeChange::kRelayout;
}

HomeChange HomeModel::setHostRunning(bool running, const std::string& pin, bool online, bool controlled) {
  if (running == hostRunning_ && pin == pin_ && online == hostOnline_ && controlled == hostControlled_) {
    return HomeChange::kNone;
  }
  hostRunning_ = running;
  pin_ = pin;
  hostOnline_ = online;
  hostControlled_ = controlled;
  return HomeChange::kRelayout;
}

HomeChange HomeModel::setRecent(const std::vector<std::string>& ids) {
  recentAll_ = ids;
  filterLists();
  return HomeChange::kRelayout;
}

HomeChange HomeModel::setMyDevices(const std::vector<VexiHomeDevice>& devices) {
  mineAll_ = devices;
  filterLists();
  return HomeChange::kRelayout;
}

HomeChange HomeModel::setAccount(const std::string& email) {
  if (email != email_) {
    email_ = email;
    if (email_.empty()) {
      mineAll_.clear();
      filterLists();
    }
  }
  return HomeChange::kRelayout;
}

HomeChange HomeModel::setDeviceNames(const std::map<std::string, std::string>& names) {
  if (names == names_) return HomeChange::kNone;
  names_ = names;
  return HomeChange::kRedraw;
}

HomeChange HomeModel::setActiveSessionDevices(const std::set<std::string>& ids) {
  if (!activeIds_ && ids.empty()) return HomeChange::kNone;
  if (activeIds_ && *activeIds_ == ids) return HomeChange::kNone;
  activeIds_ = ids;
  return HomeChange::kRedraw;
}

HomeChange HomeModel::setAccessPassword(const std::string& password) {
  if (password != accessPassword_) {
    accessPassword_ = password;
    if (accessPassword_.empty()) pwdVisible_ = false;
  }
  return HomeChange::kRelayout;
}

HomeChange HomeModel::setRemoteUnlockEnabled(bool enabled) {
  if (enabled == unlockEnabled_) return HomeChange::kNone;
  unlockEnabled_ = enabled;
  return HomeChange::kRedraw;
}

HomeChange HomeModel::setStatus(const std::string& status) {
  if (status == status_) return HomeChange::kNone;
  status_ = status;
  return HomeChange::kRedraw;
}

}  // namespace kestov
