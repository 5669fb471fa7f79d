// The hubs of every I/O thread ("shards"). A room lives on one shard, its
// home, chosen from its vhost and channel; every connection of the room is
// served there, so the message path needs no lock. The admin interface
// reaches the hubs through this class from the control thread, without
// waiting on them: a task runs on the shard's thread and its answer comes
// back to the control thread, or a timeout does when the shard is too busy.
//
// Thread contract: built before the shard threads start; every method and
// every answer on the control thread (the one running `control`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "signal_hub.h"

namespace orvan::internal {

// The shard of the room (vhost, channel) among `shardCount`.
size_t HomeShard(const std::string& vhost, const std::string& channel, size_t shardCount);

enum class HubOutcome {
  kDone,      // the task ran; its value came back
  kFailed,    // the task threw (logged)
  kTimedOut,  // no answer within the timeout; the task may still run later
};

class HubShards {
 public:
  struct Shard {
    asio::io_context* io = nullptr;
    SignalHub* hub = nullptr;
  };
  // Runs on a shard's thread.
  using Task = std::function<nlohmann::json(SignalHub&)>;
  // Called once, on the control thread; `value` is null unless kDone.
  using Answer = std::function<void(HubOutcome outcome, nlohmann::json value)>;

  HubShards(asio::io_context& control, std::vector<Shard> shards, std::chrono::milliseconds timeout);
  ~HubShards();
  HubShards(const HubShards&) = delete;
  HubShards& operator=(const HubShards&) = delete;

  size_t size() const { return shards_.size(); }

  // Runs `task` on the thread of the room's home shard.
  void onHome(const std::string& vhost, const std::string& channel, Task task, Answer answer);
  // Runs `task` on every shard's thread; the value is the array of their
  // values in shard order.
  void onEach(Task task, Answer answer);

  // {"rooms":[...]} of every shard, ordered by vhost and channel.
  void listRooms(Answer answer);
  // {"connections":[...]} of every shard, ordered by id.
  void listConnections(Answer answer);

 private:
  struct Call;
  // A new call awaiting `parts` values, with its timeout running; its number.
  uint64_t start(size_t parts, Answer answer);
  void run(Shard& shard, Task task, uint64_t number, size_t slot);
  // Answers the call unless it was answered already.
  void finish(uint64_t number, HubOutcome outcome, nlohmann::json value);

  asio::io_context& control_;
  std::vector<Shard> shards_;
  std::chrono::milliseconds timeout_;
  uint64_t lastCall_ = 0;
  std::map<uint64_t, std::unique_ptr<Call>> calls_;
};

}  // namespace orvan::internal
