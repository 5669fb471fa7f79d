#include "hub_shards.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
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
// thread only: the shards carry its number, never a reference to it.
struct HubShards::Call {
  Call(asio::io_context& control, size_t parts, Answer done)
      : timer(control), values(parts), missing(parts), answer(std::move(done)) {}

  asio::steady_timer timer;
  std::vector<nlohmann::json> values;
  size_t missing;
  Answer answer;
};

HubShards::HubShards(asio::io_context& control, std::vector<Shard> shards, std::chrono::milliseconds timeout)
    : control_(control), shards_(std::move(shards)), timeout_(timeout) {}

HubShards::~HubShards() = default;

void HubShards::finish(uint64_t number, HubOutcome outcome, nlohmann::json value) {
  auto it = calls_.find(number);
  if (it == calls_.end()) return;  // answered already (timed out)
  std::unique_ptr<Call> call = std::move(it->second);
  calls_.erase(it);
  call->timer.cancel();
  call->answer(outcome, std::move(value));
}

uint64_t HubShards::start(size_t parts, Answer answer) {
  const uint64_t number = ++lastCall_;
  auto call = std::make_unique<Call>(control_, parts, std::move(answer));
  call->timer.expires_after(timeout_);
  call->timer.async_wait([this, number](std::error_code ec) {
    if (!ec) finish(number, HubOutcome::kTimedOut, nullptr);
  });
  calls_[number] = std::move(call);
  return number;
}

void HubShards::run(Shard& shard, Task task, uint64_t number, size_t slot) {
  asio::post(*shard.io, [this, &shard, task = std::move(task), number, slot] {
    HubOutcome outcome = HubOutcome::kDone;
    nlohmann::json value;
    try {
      value = task(*shard.hub);
    } catch (const std::exception& e) {
      WriteLogLine("orvan-signal", std::string("admin request failed: ") + e.what());
      outcome = HubOutcome::kFailed;
    }
    asio::post(control_, [this, number, slot, outcome, value = std::move(value)]() mutable {
      auto it = calls_.find(number);
      if (it == calls_.end()) return;
      if (outcome != HubOutcome::kDone) return finish(number, outcome, nullptr);
      Call& call = *it->second;
      call.values[slot] = std::move(value);
      if (--call.missing > 0) return;
      nlohmann::json all = call.values.size() == 1 ? std::move(call.values.front())
                                                   : nlohmann::json(std::move(call.values));
      finish(number, HubOutcome::kDone, std::move(all));
    });
  });
}

void HubShards::onHome(const std::string& vhost, const std::string& channel, Task task, Answer answer) {
  run(shards_[HomeShard(vhost, channel, shards_.size())], std::move(task), start(1, std::move(answer)), 0);
}

void HubShards::onEach(Task task, Answer answer) {
  // Always an array, even of one shard.
  const uint64_t number = start(shards_.size(), [answer = std::move(answer), n = shards_.size()](
                                                      HubOutcome outcome, nlohmann::json value) {
    if (outcome == HubOutcome::kDone && n == 1) value = nlohmann::json::array({std::move(value)});
    answer(outcome, std::move(value));
  });
  for (size_t i = 0; i < shards_.size(); ++i) run(shards_[i], task, number, i);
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
