#include "hub_shards.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <tuple>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "tool_log.h"

namespace orvan::internal {
namespace {

// The merged lists of every shard's `member` array, sorted by `less`.
template <typename Less>
nlohmann::json Merge(const nlohmann::json& parts, const char* member, Less less) {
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

// One request to one or several shards, answered once. Lives on the control
// thread: the shards only carry the pointer back there.
struct HubShards::Call {
  Call(asio::io_context& control, size_t parts, Answer done)
      : timer(control), values(parts), missing(parts), answer(std::move(done)) {}

  void finish(HubOutcome outcome, nlohmann::json value) {
    if (answered) return;
    answered = true;
    timer.cancel();
    answer(outcome, std::move(value));
  }

  asio::steady_timer timer;
  std::vector<nlohmann::json> values;
  size_t missing;
  bool answered = false;
  Answer answer;
};

void HubShards::run(Shard& shard, Task task, const std::shared_ptr<Call>& call, size_t slot) {
  asio::post(*shard.io, [this, &shard, task = std::move(task), call, slot]() mutable {
    HubOutcome outcome = HubOutcome::kDone;
    nlohmann::json value;
    try {
      value = task(*shard.hub);
    } catch (const std::exception& e) {
      WriteLogLine("orvan-signal", std::string("admin request failed: ") + e.what());
      outcome = HubOutcome::kFailed;
    }
    // The call goes back with the value: it is only ever released on the control thread.
    asio::post(control_, [call = std::move(call), slot, outcome, value = std::move(value)]() mutable {
      if (outcome != HubOutcome::kDone) return call->finish(outcome, nullptr);
      call->values[slot] = std::move(value);
      if (--call->missing > 0) return;
      if (call->values.size() == 1) return call->finish(HubOutcome::kDone, std::move(call->values.front()));
      call->finish(HubOutcome::kDone, nlohmann::json(std::move(call->values)));
    });
  });
}

void HubShards::onHome(const std::string& vhost, const std::string& channel, Task task, Answer answer) {
  auto call = std::make_shared<Call>(control_, 1, std::move(answer));
  call->timer.expires_after(timeout_);
  call->timer.async_wait([call](std::error_code ec) {
    if (!ec) call->finish(HubOutcome::kTimedOut, nullptr);
  });
  run(shards_[HomeShard(vhost, channel, shards_.size())], std::move(task), call, 0);
}

void HubShards::onEach(Task task, Answer answer) {
  // Always an array, even of one shard.
  auto call = std::make_shared<Call>(control_, shards_.size(), [answer = std::move(answer), n = shards_.size()](
                                                                    HubOutcome outcome, nlohmann::json value) {
    if (outcome == HubOutcome::kDone && n == 1) value = nlohmann::json::array({std::move(value)});
    answer(outcome, std::move(value));
  });
  call->timer.expires_after(timeout_);
  call->timer.async_wait([call](std::error_code ec) {
    if (!ec) call->finish(HubOutcome::kTimedOut, nullptr);
  });
  for (size_t i = 0; i < shards_.size(); ++i) run(shards_[i], task, call, i);
}

void HubShards::listRooms(Answer answer) {
  onEach([](SignalHub& hub) { return hub.listRooms(); },
         [answer = std::move(answer)](HubOutcome outcome, nlohmann::json parts) {
           if (outcome != HubOutcome::kDone) return answer(outcome, nullptr);
           answer(outcome, Merge(parts, "rooms", [](const nlohmann::json& a, const nlohmann::json& b) {
                    return std::tie(a.at("vhost").get_ref<const std::string&>(),
                                    a.at("channel").get_ref<const std::string&>()) <
                           std::tie(b.at("vhost").get_ref<const std::string&>(),
                                    b.at("channel").get_ref<const std::string&>());
                  }));
         });
}

void HubShards::listConnections(Answer answer) {
  onEach([](SignalHub& hub) { return hub.listConnections(); },
         [answer = std::move(answer)](HubOutcome outcome, nlohmann::json parts) {
           if (outcome != HubOutcome::kDone) return answer(outcome, nullptr);
           answer(outcome, Merge(parts, "connections", [](const nlohmann::json& a, const nlohmann::json& b) {
                    return a.at("id").get<uint64_t>() < b.at("id").get<uint64_t>();
                  }));
         });
}

}  // namespace orvan::internal
