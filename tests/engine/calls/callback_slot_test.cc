#include "engine/calls/callback_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvan::internal {
namespace {

struct Handler {
  std::vector<int> seen;
};

using Slot = CallbackSlot<Handler>;

std::function<void()> Deliver(const Slot& slot, int value) {
  return slot.task([value](Handler* handler) { handler->seen.push_back(value); });
}

TEST(CallbackSlotTest, HandlerIsReadWhenTheTaskRunsSoAReplacementReceivesQueuedTasks) {
  Handler first, second;
  Slot slot;
  slot.set(&first);
  auto queued = Deliver(slot, 1);
  slot.set(&second);
  queued();
  EXPECT_TRUE(first.seen.empty());
  EXPECT_EQ(second.seen, std::vector<int>{1});
}

TEST(CallbackSlotTest, ClearingCancelsEveryEarlierTaskEvenAfterANewHandlerIsInstalled) {
  Handler first, second;
  Slot slot;
  slot.set(&first);
  auto beforeClear = Deliver(slot, 1);
  slot.set(nullptr);
  EXPECT_FALSE(slot.hasHandler());
  slot.set(&second);
  auto afterClear = Deliver(slot, 2);
  beforeClear();
  afterClear();
  EXPECT_TRUE(first.seen.empty());
  EXPECT_EQ(second.seen, std::vector<int>{2});
}

TEST(CallbackSlotTest, HandlerMayClearItsOwnSlotFromInsideAnEvent) {
  Handler handler;
  Slot slot;
  slot.set(&handler);
  auto second = Deliver(slot, 2);
  auto first = slot.task([&slot](Handler* h) {
    h->seen.push_back(1);
    slot.clear();  // same thread, recursive lock: must not dead-lock
  });
  first();
  second();
  EXPECT_EQ(handler.seen, std::vector<int>{1});
}

TEST(CallbackSlotTest, ClearWaitsForTheRunningEventToReturn) {
  Handler handler;
  Slot slot;
  slot.set(&handler);
  std::atomic<bool> eventStarted{false};
  std::atomic<bool> clearing{false};
  std::mutex orderLock;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(orderLock);
    order.push_back(what);
  };

  std::thread events(slot.task([&](Handler*) {
    eventStarted = true;
    while (!clearing) std::this_thread::yield();
    // Give the other thread time to reach the slot's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    note("event returned");
  }));
  while (!eventStarted) std::this_thread::yield();
  std::thread clearer([&] {
    clearing = true;
    slot.clear();
    note("clear returned");
  });
  events.join();
  clearer.join();
  EXPECT_EQ(order, (std::vector<std::string>{"event returned", "clear returned"}));
}

}  // namespace
}  // namespace orvan::internal
