// The hubs of every I/O thread ("shards"). A room lives on one shard, its
// home, chosen from its vhost and channel; every connection of the room is
// served there, so the message path needs no lock. The admin interface
// reaches the hubs through this class from the control thread.
//
// Thread contract: built before the shard threads start; onHome(), onEach(),
// listRooms() and listConnections() are called on the control thread (never
// on a shard's thread: they wait for the shard).
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "signal_hub.h"

namespace orvan::internal {

// The shard of the room (vhost, channel) among `shardCount`.
size_t HomeShard(const std::string& vhost, const std::string& channel, size_t shardCount);

class HubShards {
 public:
  struct Shard {
    asio::io_context* io = nullptr;
    SignalHub* hub = nullptr;
  };

  explicit HubShards(std::vector<Shard> shards) : shards_(std::move(shards)) {}

  size_t size() const { return shards_.size(); }

  // Runs `task(hub)` on the thread of the room's home shard and returns what it returns.
  template <typename Task>
  auto onHome(const std::string& vhost, const std::string& channel, Task task) {
    return on(shards_[HomeShard(vhost, channel, shards_.size())], std::move(task));
  }

  // Runs `task(hub)` on every shard's thread in turn; their results in shard order.
  template <typename Task>
  auto onEach(Task task) {
    std::vector<decltype(task(*shards_.front().hub))> results;
    for (Shard& shard : shards_) results.push_back(on(shard, task));
    return results;
  }

  // The rooms of every shard, ordered by vhost and channel.
  nlohmann::json listRooms();
  // The connections of every shard, ordered by id.
  nlohmann::json listConnections();

 private:
  template <typename Task>
  static auto on(Shard& shard, Task task) {
    using Result = decltype(task(*shard.hub));
    // Shared with the posted handler, so the task outlives its last use there.
    auto job = std::make_shared<std::packaged_task<Result()>>([&shard, task = std::move(task)]() mutable {
      return task(*shard.hub);
    });
    std::future<Result> result = job->get_future();
    asio::post(*shard.io, [job] { (*job)(); });
    return result.get();
  }

  std::vector<Shard> shards_;
};

}  // namespace orvan::internal
