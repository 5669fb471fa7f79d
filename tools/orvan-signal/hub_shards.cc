#include "hub_shards.h"

#include <algorithm>
#include <functional>

namespace orvan::internal {
namespace {

// The merged lists of every shard's `member` array, sorted by `less`.
template <typename Less>
nlohmann::json Merge(const std::vector<nlohmann::json>& parts, const char* member, Less less) {
  nlohmann::json all = nlohmann::json::array();
  for (const nlohmann::json& part : parts) {
    for (const nlohmann::json& item : part.at(member)) all.push_back(item);
  }
  std::stable_sort(all.begin(), all.end(), less);
  return nlohmann::json{{member, std::move(all)}};
}

}  // namespace

size_t HomeShard(const std::string& vhost, const std::string& channel, size_t shardCount) {
  if (shardCount <= 1) return 0;
  // Length first: no choice of names makes two rooms hash as one key.
  const std::string key = std::to_string(vhost.size()) + ":" + vhost + "/" + channel;
  return std::hash<std::string>{}(key) % shardCount;
}

nlohmann::json HubShards::listRooms() {
  return Merge(onEach([](SignalHub& hub) { return hub.listRooms(); }), "rooms",
               [](const nlohmann::json& a, const nlohmann::json& b) {
                 return std::tie(a.at("vhost").get_ref<const std::string&>(),
                                 a.at("channel").get_ref<const std::string&>()) <
                        std::tie(b.at("vhost").get_ref<const std::string&>(),
                                 b.at("channel").get_ref<const std::string&>());
               });
}

nlohmann::json HubShards::listConnections() {
  return Merge(onEach([](SignalHub& hub) { return hub.listConnections(); }), "connections",
               [](const nlohmann::json& a, const nlohmann::json& b) {
                 return a.at("id").get<uint64_t>() < b.at("id").get<uint64_t>();
               });
}

}  // namespace orvan::internal
