// What the home view shows: a device tile of the signed-in account, and what
// a point of the view hits.
#pragma once

#include <QImage>

#include <cstdint>
#include <string>
#include <utility>

namespace kestov {

// A tile of the "我的设备" section.
struct VexiHomeDevice {
  std::string deviceId;
  std::string name;    // the tile's title; "" shows the id's display form
  std::string detail;  // the second line; "" shows the default hint
  QImage cover;        // null without a cover
  bool offline = false;  // cannot be opened, has no file button

  static VexiHomeDevice deviceWithId(std::string deviceId, std::string name, QImage cover) {
    VexiHomeDevice device;
    device.deviceId = std::move(deviceId);
    device.name = std::move(name);
    device.cover = std::move(cover);
    return device;
  }
};

// Controls of the view, by the number its hit test answers.
enum HomeHitKind : int32_t {
  kHitNothing = 0,
  kHitCopy = 1,             // copy the device code and PIN (host running)
  kHitRefreshPin = 2,       // host running only
  kHitStartHost = 3,        // host not running
  kHitConnect = 4,
  kHitAccount = 5,          // sign in or out
  kHitTile = 6,             // index: position in the device tiles
  kHitRecent = 7,           // index: position in the recent cards
  kHitTileFile = 8,         // a tile's file button
  kHitTileDisconnect = 9,   // a tile's disconnect button (open session)
  kHitPasswordShow = 10,
  kHitPasswordEdit = 11,
  kHitUnlockEdit = 12,
  kHitHostSendFile = 13,
  kHitHostDisconnect = 14,
};

struct HomeHit {
  int32_t kind = kHitNothing;
  int32_t index = -1;  // list position for the list kinds, else -1

  bool none() const { return kind == kHitNothing; }
  bool operator==(const HomeHit&) const = default;
};

}  // namespace kestov
