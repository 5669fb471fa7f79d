// The control window's strip of the host's applications: requested after
// each pairing ("dock:get=<seq>,full"), rebuilt from the reassembled copies
// the host sends (replies to older requests dropped, pushes always taken),
// one icon button per application (32 px, the icon cache keeps each icon
// for the window's life) with a dot under the running ones and a thin line
// for a separator; a click sends "dock:open=<x>,<path>". Like a hidden dock it
// stays out of the picture until the pointer comes within 10 px of the
// bottom edge, and hides 0.5 s after the pointer left it.
// Threads: the main thread.
#pragma once

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "session/dock/dock_messages.h"

class QHBoxLayout;
class QMenu;
class QTimer;

namespace kestov {

class RemoteDockStrip : public QWidget {
 public:
  struct Hooks {
    std::function<bool()> paired;
    std::function<void(const std::string&)> send;
    std::function<void(const std::string&)> status;
    std::function<void(const std::string&)> log;
    // "VexiShowRemoteDock": whether the strip is shown (absent: yes), and its change.
    std::function<bool()> shown;
    std::function<void(bool)> setShown;
  };

  RemoteDockStrip(QWidget* container, Hooks hooks);

  // A successful pairing: a fresh strip and a full request.
  void onPaired();
  void onUnpaired();
  void handleReply(const std::string& text);
  // requestRemoteDockFull:.
  void request(bool full);
  // onRemoteDockItem: the entry at `index` of the current list.
  void openItem(size_t index);
  // The More menu's "显示对方程序坞" item (onToggleRemoteDock:).
  void addMenuItem(QMenu* menu);

  const std::vector<DockEntry>& entries() const { return entries_; }
  bool hasIcon(const std::string& path) const { return icons_.count(path) != 0; }
  // Keeps the strip centred at the bottom of its container.
  void place();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  // The pointer near the bottom edge reveals the strip; away from it (and
  // from the strip) for a moment, it hides again.
  void trackPointer();
  void setRevealed(bool revealed);

  QWidget* const container_;
  Hooks hooks_;
  QHBoxLayout* row_ = nullptr;
  long seq_ = 0;
  DockReassembly reassembly_;
  std::vector<DockEntry> entries_;
  std::map<std::string, QPixmap> icons_;
  QTimer* tracker_ = nullptr;
  bool revealed_ = false;
  double awaySince_ = -1;
};

}  // namespace kestov
