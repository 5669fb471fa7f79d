// Who is talking to the services: the SDK identity record, and the install,
// application and device descriptions it and the remote configuration read.
#pragma once

#include <cstddef>
#include <string>

namespace orvan::qoe {

struct QoeAppInfo {
  std::string package;
  std::string name;
  std::string version;
};

struct QoeDeviceInfo {
  std::string deviceModel;
  // major.minor.patch
  std::string osVersion;
  std::string deviceKind = "desktop";
  std::string cpuModel;
  std::string gpuModel;
};

// Where the device description is read from; tests point these at files of their own.
struct DeviceInfoSources {
  std::string productNameFile = "/sys/class/dmi/id/product_name";
  std::string osReleaseFile = "/etc/os-release";
  std::string cpuInfoFile = "/proc/cpuinfo";
  std::string drmDir = "/sys/class/drm";
};

// Fields that cannot be read are empty. CPU and GPU names have runs of white
// space collapsed. The GPU is named by the first DRM card's driver and PCI id.
QoeDeviceInfo ReadDeviceInfo(const DeviceInfoSources& sources);
// The device description of this machine, read once.
const QoeDeviceInfo& qoeReadDeviceInfo();

// The lower-cased process name stands for the package on Linux.
QoeAppInfo qoeReadAppInfo();

// The install id stored under kInstallIdKey in the user-only JSON defaults
// file at `defaultsPath`; a new random UUID (version 4) is stored there when it
// is missing. Other members of the file are kept. When the file cannot be
// written the new id is still returned (it then lasts for this process only).
std::string LoadOrCreateInstallId(const std::string& defaultsPath);
// Writes `id` under kInstallIdKey, keeping the file's other members; false
// when the file cannot be written.
bool StoreInstallId(const std::string& defaultsPath, const std::string& id);
// $XDG_CONFIG_HOME/OrvanetSDK/user_defaults.json (~/.config when unset).
std::string DefaultUserDefaultsPath();
// The process's install id (InstallIdStore), which is then in use for good.
std::string qoeInstallId(const QoeAppInfo& app);

inline constexpr char kInstallIdKey[] = "orvan.qoe.installId";

}  // namespace orvan::qoe

namespace orvan::streaming {

// Immutable once made; every text is safe to put into a URL or JSON body.
struct SdkIdentity {
  std::string channel;
  std::string installId;
  std::string appPackage;
  std::string platform;
  std::string sdkVersion;
};

// The raw values an identity is made of, before cleaning.
struct SdkIdentityInputs {
  std::string channelWord;
  std::string installId;
  std::string appPackage;
  std::string sdkVersion;
};

SdkIdentity MakeSdkIdentity(const SdkIdentityInputs& inputs);

// The process's record, built on first use from the compiled-in channel and
// version and from the install id and application package of that moment.
const SdkIdentity& sdkIdentity();

}  // namespace orvan::streaming
