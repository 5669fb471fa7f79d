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
#include "support/run_ahead_order.h"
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

    const std::vector<std::string> order = RunOrderBehindAQueue(network, *signaling, kQueued, "queued");
    signaling->Stop();
    network.Stop();

    ASSERT_EQ(order.size(), static_cast<size_t>(kQueued + 2));
    const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
    // Without the lane (the SDK's own stacks) the calls keep their place.
    EXPECT_EQ(at("posted"), c.ahead ? 0 : kQueued);
    EXPECT_EQ(at("blocking"), c.ahead ? 1 : kQueued + 1);
    const std::vector<std::string> queued = RanWithPrefix(order, "queued");
    for (int i = 0; i < kQueued; ++i) ASSERT_EQ(queued[i], "queued" + std::to_string(i));
  }
}

}  // namespace
}  // namespace orvan::test
