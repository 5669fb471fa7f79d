// The account's device records as home-view tiles: the shown name (local
// alias, else the server's name, with the online dot for the account's own
// devices), the second line, the offline mark and the cached cover.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account/account_records.h"
#include "home/cover_cache.h"
#include "home/home_device.h"

namespace kestov {

struct HomeTiles {
  std::vector<VexiHomeDevice> tiles;                 // in the records' order
  std::map<std::string, std::string> serverNames;  // id -> non-empty server name
};

// `aliasFor` answers the local alias of a device id ("" when none).
HomeTiles MakeHomeTiles(const std::vector<VexiAccountDevice>& devices,
                        const std::function<std::string(const std::string&)>& aliasFor, const CoverCache& covers);

}  // namespace kestov
