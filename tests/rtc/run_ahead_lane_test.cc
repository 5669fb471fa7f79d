// The network thread's lane for the signaling thread: a negotiation's
// blocking calls run before the packets others queued, in their own order,
// and the queued tasks keep theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/network_socket_server.h"
#include "rtc/network_thread.h"
#include "rtc_base/event.h"
#include "rtc_base/thread.h"

namespace orvan::test {
namespace {

using internal::NetworkSocketServer;
using internal::NetworkThread;
using webrtc::TimeDelta;

TEST(RunAheadLaneTest, SignalingCallsOvertakeTheNetworkThreadsQueue) {
  constexpr int kQueued = 200;
  struct Case {
    bool ahead;
    const char* name;
  };
  for (const Case c : {Case{true, "lane on"}, Case{false, "lane off"}}) {
    SCOPED_TRACE(c.name);
    NetworkThread network(std::make_unique<NetworkSocketServer>(8));
    ASSERT_TRUE(network.Start());
    auto signaling = rtc::Thread::Create();
    ASSERT_TRUE(signaling->Start());
    if (c.ahead) network.runAheadFrom(signaling.get());

    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](std::string name) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(std::move(name));
    };
    // The thread is held while its queue fills, as a busy one is.
    rtc::Event release;
    network.PostTask([&] { release.Wait(TimeDelta::Seconds(10)); });
    for (int i = 0; i < kQueued; ++i) network.PostTask([&, i] { note("queued" + std::to_string(i)); });
    rtc::Event called;
    signaling->PostTask([&] {
      network.PostTask([&] { note("posted"); });
      network.BlockingCall([&] { note("blocking"); });
      called.Set();
    });
    // Both reached the network thread (each wakes it with a task of its own,
    // or is one itself).
    for (int i = 0; i < 5000 && network.size() < static_cast<size_t>(kQueued + 2); ++i) rtc::Thread::SleepMs(1);
    release.Set();
    ASSERT_TRUE(called.Wait(TimeDelta::Seconds(10)));
    rtc::Event drained;
    network.PostTask([&] { drained.Set(); });
    ASSERT_TRUE(drained.Wait(TimeDelta::Seconds(10)));
    signaling->Stop();
    network.Stop();

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), static_cast<size_t>(kQueued + 2));
    const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
    // Without the lane (the SDK's own stacks) the calls keep their place.
    EXPECT_EQ(at("posted"), c.ahead ? 0 : kQueued);
    EXPECT_EQ(at("blocking"), c.ahead ? 1 : kQueued + 1);
    std::vector<std::string> queued;
    for (const auto& name : order) {
      if (name.rfind("queued", 0) == 0) queued.push_back(name);
    }
    for (int i = 0; i < kQueued; ++i) ASSERT_EQ(queued[i], "queued" + std::to_string(i));
  }
}

}  // namespace
}  // namespace orvan::test
