// The installation's device id: 32 lower-case hex characters, shared by the GUI
// and host processes through a machine-wide file, with the user's preferences
// as the fallback.
//
// The id is also the channel the host joins, so the shared folder and file are
// user-only (0700, 0600; an earlier version's 0755 and 0644 are tightened when
// they are ours): another account of the machine reads neither and keeps an
// id of its own in its preferences. A folder that is a symbolic link, or
// writable by everyone without the sticky bit, is not trusted for writing.
//
// Threads: any one thread at a time.
#pragma once

#include <functional>
#include <string>

#include "platform/preferences_store.h"

namespace kestov {

inline constexpr const char* kDeviceIdPreferenceKey = "VexiCaptureDeviceId";

struct DeviceIdPaths {
  std::string sharedFile;  // the machine-wide file
  std::string legacyFile;  // the older product's file, read only
};

// /var/lib/KestovVexi/device_id and /var/lib/Fennick/device_id.
DeviceIdPaths DefaultDeviceIdPaths();

class DeviceIdStore {
 public:
  DeviceIdStore(DeviceIdPaths paths, IPreferencesStore& preferences, std::function<void(const std::string&)> log);

  // The id, computed on the first call and cached: the shared file, else the
  // legacy file, else the preferences, else a new random one. The shared file
  // and the preferences are brought up to date.
  const std::string& deviceId();

 private:
  std::string compute();
  bool writeShared(const std::string& id);

  DeviceIdPaths paths_;
  IPreferencesStore& preferences_;
  std::function<void(const std::string&)> log_;
  std::string cached_;
};

}  // namespace kestov
