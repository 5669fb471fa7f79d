// The home view's state as its owner feeds it, with the rules of each setter
// (what changed, what has to be laid out again) and the lists as shown:
// this machine's own id is never a tile or a recent card.
//
// Threads: main thread (as the view that holds it).
#pragma once

#include <QImage>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "home/home_device.h"

namespace kestov {

// What a setter asks of the view.
enum class HomeChange { kNone, kRedraw, kRelayout };

class HomeModel {
 public:
  HomeChange setLocalId(const std::string& id);
  HomeChange setHostRunning(bool running, const std::string& pin, bool online, bool controlled);
  HomeChange setRecent(const std::vector<std::string>& ids);
  HomeChange setMyDevices(const std::vector<VexiHomeDevice>& devices);
  HomeChange setAccount(const std::string& email);
  HomeChange setDeviceNames(const std::map<std::string, std::string>& names);
  HomeChange setActiveSessionDevices(const std::set<std::string>& ids);
  HomeChange setAccessPassword(const std::string& password);
  HomeChange setRemoteUnlockEnabled(bool enabled);
  HomeChange setStatus(const std::string& status);
  void setRecentCovers(std::map<std::string, QImage> covers) { recentCovers_ = std::move(covers); }
  void togglePasswordVisible() { pwdVisible_ = !pwdVisible_ && !accessPassword_.empty(); }
  void setCopied(bool copied) { copied_ = copied; }

  bool loggedIn() const { return !email_.empty(); }
  const std::string& localId() const { return localId_; }
  const std::string& pin() const { return pin_; }
  const std::string& accessPassword() const { return accessPassword_; }
  bool pwdVisible() const { return pwdVisible_; }
  bool unlockEnabled() const { return unlockEnabled_; }
  bool hostRunning() const { return hostRunning_; }
  bool hostOnline() const { return hostOnline_; }
  bool hostControlled() const { return hostControlled_; }
  const std::string& status() const { return status_; }
  const std::string& email() const { return email_; }
  bool copied() const { return copied_; }
  // The lists as shown (without this machine's id).
  const std::vector<VexiHomeDevice>& mine() const { return mine_; }
  const std::vector<std::string>& recent() const { return recent_; }
  // The owner's recent ids (covers are looked up for all of them).
  const std::vector<std::string>& recentAll() const { return recentAll_; }
  const std::map<std::string, std::string>& names() const { return names_; }
  const std::map<std::string, QImage>& recentCovers() const { return recentCovers_; }

  bool hasActiveSession(const std::string& id) const { return activeIds_ && activeIds_->count(id) > 0; }
  // Whether `id` is one of the account's tiles as shown.
  bool isMyDevice(const std::string& id) const;

 private:
  void filterLists();

  std::string localId_, pin_, accessPassword_, status_, email_;
  std::optional<std::set<std::string>> activeIds_;  // none until the owner gives a set
  bool pwdVisible_ = false, unlockEnabled_ = false, copied_ = false;
  bool hostRunning_ = false, hostOnline_ = false, hostControlled_ = false;
  std::vector<VexiHomeDevice> mineAll_, mine_;
  std::vector<std::string> recentAll_, recent_;
  std::map<std::string, QImage> recentCovers_;
  std::map<std::string, std::string> names_;
};

}  // namespace kestov
