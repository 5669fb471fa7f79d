#include "home/home_tiles.h"

namespace kestov {

HomeTiles MakeHomeTiles(const std::vector<VexiAccountDevice>& devices,
                        const std::function<std::string(const std::string&)>& aliasFor, const CoverCache& covers) {
  HomeTiles out;
  for (const VexiAccountDevice& device : devices) {
    if (!device.name.empty()) out.serverNames[device.deviceId] = device.name;
    const std::string alias = aliasFor ? aliasFor(device.deviceId) : std::string();
    std::string name = alias.empty() ? device.name : alias;
    if (device.mine && !name.empty()) name = (device.online ? "● " : "○ ") + name;

    QImage cover;
    if (device.mine && device.previewAt >= 1) cover = covers.imageForDevice(device.deviceId, device.previewAt);
    if (cover.isNull()) cover = covers.latestImageForDevice(device.deviceId);

    VexiHomeDevice tile = VexiHomeDevice::deviceWithId(device.deviceId, std::move(name), std::move(cover));
    if (device.mine) {
      tile.offline = !device.online;
      tile.detail = !device.online ? "离线" : device.controlled ? "被控中 · 点击接管" : "在线";
    }
    out.tiles.push_back(std::move(tile));
  }
  return out;
}

}  // namespace kestov
