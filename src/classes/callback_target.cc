#include "classes/callback_target.h"

#include <atomic>
#include <unordered_map>
#include <utility>

#include "orvan/main_queue.h"

namespace orvan::internal {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::weak_ptr<CallbackTarget>> targets;
  uint64_t nextId = 1;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();  // outlives every static user
  return *registry;
}

}  // namespace

std::shared_ptr<CallbackTarget> CallbackTarget::create() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<CallbackTarget> target(new CallbackTarget(registry.nextId++));
  registry.targets[target->id_] = target;
  return target;
}

CallbackTarget::CallbackTarget(uint64_t id) : id_(id) {}

CallbackTarget::~CallbackTarget() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.targets.erase(id_);
}

void* CallbackTarget::userData() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(id_)); }

std::shared_ptr<CallbackTarget> CallbackTarget::find(void* userData) {
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userData));
  if (id == 0) return nullptr;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.targets.find(id);
  return it == registry.targets.end() ? nullptr : it->second.lock();
}

void CallbackTarget::advanceLocked(Kind kind) { ++generations_[kind]; }

void CallbackTarget::setChannel(std::shared_ptr<const OrvanRTCCallbacksObjc> callbacks) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!callbacks) advanceLocked(kChannel);
  channel_.swap(callbacks);
  // The old object, if any, goes here: on the main thread.
}

void CallbackTarget::setPeer(std::shared_ptr<const OrvanRTCPeerCallbacksObjc> callbacks) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!callbacks) advanceLocked(kPeer);
  peer_.swap(callbacks);
}

void CallbackTarget::setData(OrvanRTCDataReceivedBlock block) {
  auto value = block ? std::make_shared<const OrvanRTCDataReceivedBlock>(std::move(block)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!value) advanceLocked(kData);
  data_.swap(value);
}

void CallbackTarget::setInput(OrvanRTCInputEventBlock block, bool onRaisingThread) {
  auto value = block ? std::make_shared<const OrvanRTCInputEventBlock>(std::move(block)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!value) advanceLocked(kInput);
  input_.swap(value);
  inputOnRaisingThread_ = input_ != nullptr && onRaisingThread;
}

void CallbackTarget::setArrival(OrvanRTCMemberArrivalBlock block) {
  auto value = block ? std::make_shared<const OrvanRTCMemberArrivalBlock>(std::move(block)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  arrival_.swap(value);
}

void CallbackTarget::clearAll() {
  std::shared_ptr<const OrvanRTCCallbacksObjc> channel;
  std::shared_ptr<const OrvanRTCPeerCallbacksObjc> peer;
  std::shared_ptr<const OrvanRTCDataReceivedBlock> data;
  std::shared_ptr<const OrvanRTCInputEventBlock> input;
  std::shared_ptr<const OrvanRTCMemberArrivalBlock> arrival;
  std::lock_guard<std::mutex> lock(mutex_);
  for (int kind = 0; kind < kKindCount; ++kind) advanceLocked(static_cast<Kind>(kind));
  channel.swap(channel_);
  peer.swap(peer_);
  data.swap(data_);
  input.swap(input_);
  arrival.swap(arrival_);
}

CallbackTarget::Held<OrvanRTCCallbacksObjc> CallbackTarget::channel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {channel_, generations_[kChannel]};
}

CallbackTarget::Held<OrvanRTCPeerCallbacksObjc> CallbackTarget::peer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {peer_, generations_[kPeer]};
}

CallbackTarget::Held<OrvanRTCDataReceivedBlock> CallbackTarget::data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {data_, generations_[kData]};
}

CallbackTarget::Held<OrvanRTCInputEventBlock> CallbackTarget::input() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {input_, generations_[kInput], inputOnRaisingThread_};
}

std::shared_ptr<const OrvanRTCMemberArrivalBlock> CallbackTarget::arrival() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrival_;
}

void CallbackTarget::post(Kind kind, uint64_t generation, std::function<void()> call) {
  MainQueue::post([self = shared_from_this(), kind, generation, call = std::move(call)] {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->generations_[kind] != generation) return;
    }
    call();
  });
}

void CallbackTarget::releaseInput(Held<OrvanRTCInputEventBlock> held) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held.value == input_) {
      held.value.reset();
      return;
    }
  }
  releaseOnMainQueue(std::move(held));
}

void CallbackTarget::releaseArrival(std::shared_ptr<const OrvanRTCMemberArrivalBlock> held) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held == arrival_) {
      held.reset();
      return;
    }
  }
  releaseOnMainQueue(std::shared_ptr<const void>(std::move(held)));
}

void CallbackTarget::releaseOnMainQueue(std::shared_ptr<const void> value) {
  MainQueue::post([value = std::move(value)] {});
}

}  // namespace orvan::internal
