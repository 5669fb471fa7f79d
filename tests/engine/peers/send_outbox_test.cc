// The outbox between the threads that hand data-channel messages over and
// the signaling thread's drain passes.
#include "engine/peers/send_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvan {
namespace {

using Outbox = SendOutbox<int>;
constexpr size_t kCap = Outbox::kMaxPerPass;

// Runs one pass the way the signaling thread does; returns what it sent.
std::vector<int> Pass(Outbox& outbox, bool* more) {
  std::vector<int> sent;
  for (auto batch = outbox.take(); !batch.empty(); batch = outbox.take()) {
    sent.insert(sent.end(), batch.begin(), batch.end());
  }
  *more = outbox.endPass();
  return sent;
}

TEST(SendOutboxTest, OnePassIsPostedForARunAndTheNextPushAfterItPostsAgain) {
  Outbox outbox;
  EXPECT_TRUE(outbox.push(1));
  EXPECT_FALSE(outbox.push(2));  // a pass is already posted
  EXPECT_FALSE(outbox.push(3));
  bool more = true;
  EXPECT_EQ(Pass(outbox, &more), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(more);
  EXPECT_TRUE(outbox.push(4));  // idle again: this one posts
}

TEST(SendOutboxTest, APassSendsItsShareThenLeavesTheRestInOrderToTheNext) {
  Outbox outbox;
  const int total = static_cast<int>(2 * kCap + 5);
  for (int i = 0; i < total; ++i) outbox.push(i);
  std::vector<int> sent;
  int passes = 0;
  for (bool more = true; more; ++passes) {
    const std::vector<int> pass = Pass(outbox, &more);
    EXPECT_LE(pass.size(), kCap);
    sent.insert(sent.end(), pass.begin(), pass.end());
  }
  EXPECT_EQ(passes, 3);
  ASSERT_EQ(sent.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(sent[i], i);
}

TEST(SendOutboxTest, PushedDuringAPassAreSentInThatPassUpToItsShare) {
  Outbox outbox;
  ASSERT_TRUE(outbox.push(0));
  auto first = outbox.take();
  EXPECT_FALSE(outbox.push(1));  // the running pass takes it
  auto second = outbox.take();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front(), 1);
  EXPECT_TRUE(outbox.take().empty());
  EXPECT_FALSE(outbox.endPass());
}

TEST(SendOutboxTest, TakeAllEmptiesTheQueueBeyondAPassShareAndLeavesThePassHarmless) {
  Outbox outbox;
  for (int i = 0; i < static_cast<int>(kCap) + 10; ++i) outbox.push(i);
  const auto all = outbox.takeAll();
  EXPECT_EQ(all.size(), kCap + 10);
  EXPECT_EQ(all.front(), 0);
  EXPECT_EQ(all.back(), static_cast<int>(kCap) + 9);
  // The pass posted for them finds nothing and ends.
  bool more = true;
  EXPECT_TRUE(Pass(outbox, &more).empty());
  EXPECT_FALSE(more);
  EXPECT_EQ(outbox.queued(), 0u);
}

// Producers push while one consumer runs passes whenever one is due: every
// message is sent exactly once, each producer's in its order, and a pass is
// never due twice at once.
TEST(SendOutboxTest, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  Outbox outbox;
  std::atomic<int> duePasses{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> producersDone{0};
  std::vector<int> sent;
  std::thread consumer([&] {
    while (true) {
      const int due = duePasses.load();
      if (due == 0) {
        if (producersDone.load() == kProducers && duePasses.load() == 0) break;
        std::this_thread::yield();
        continue;
      }
      if (due > 1) overlapped = true;
      bool more = false;
      const std::vector<int> pass = Pass(outbox, &more);
      sent.insert(sent.end(), pass.begin(), pass.end());
      if (!more) duePasses.fetch_sub(1);  // else the next pass is the same one, posted again
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        if (outbox.push(p * kEach + i)) duePasses.fetch_add(1);
      }
      producersDone.fetch_add(1);
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(sent.size(), static_cast<size_t>(kProducers * kEach));
  std::vector<int> next(kProducers, 0);
  for (const int v : sent) {
    const int p = v / kEach;
    ASSERT_EQ(v % kEach, next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
}

}  // namespace
}  // namespace orvan
