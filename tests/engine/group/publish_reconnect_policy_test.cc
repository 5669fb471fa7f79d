#include "engine/group/publish_reconnect_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvan::group {
namespace {

constexpr int64_t kStart = 1'000'000;

// Failures one after another without a connection in between.
TEST(PublishReconnectPolicy, DelaysGrowThenStayAtThirtySecondsUntilTheWindowEnds) {
  PublishReconnectPolicy policy;
  const std::vector<int64_t> expected = {1000, 4000, 8000, 16000, 30000, 30000, 30000};
  int64_t now = kStart;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto decision = policy.onFailure(now, 0);
    ASSERT_FALSE(decision.giveUp) << i;
    EXPECT_EQ(decision.delayMs, expected[i]) << "attempt " << i + 1;
    EXPECT_EQ(decision.attempt, static_cast<int32_t>(i + 1));
    now += decision.delayMs;
  }
  const auto late = policy.onFailure(kStart + PublishReconnectPolicy::kWindowMs, 0);
  EXPECT_TRUE(late.giveUp);
  EXPECT_EQ(late.reason, "20 分钟内没能恢复");
}

struct ConnectionCase {
  int64_t connectedForMs;
  int64_t delayAfter;  // of the next failure
};

class ConnectionLengthTable : public ::testing::TestWithParam<ConnectionCase> {};

// Two failures, then a connection of the given length, then a failure.
TEST_P(ConnectionLengthTable, OnlyAConnectionOfThirtySecondsStartsCountingAgain) {
  PublishReconnectPolicy policy;
  policy.onFailure(kStart, 0);
  policy.onFailure(kStart + 1000, 0);
  const int64_t up = kStart + 5000;
  policy.onConnected(up);
  const auto decision = policy.onFailure(up + GetParam().connectedForMs, 0);
  EXPECT_FALSE(decision.giveUp);
  EXPECT_EQ(decision.delayMs, GetParam().delayAfter);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ConnectionLengthTable,
                         ::testing::Values(ConnectionCase{29'000, 8000}, ConnectionCase{30'000, 1000}));

struct StatusCase {
  int32_t status;
  bool giveUp;
  const char* reason;
};

class HttpStatusTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatusTable, RefusedTokensAndCodecsAreNotRetried) {
  PublishReconnectPolicy policy;
  const auto decision = policy.onFailure(kStart, GetParam().status);
  EXPECT_EQ(decision.giveUp, GetParam().giveUp);
  EXPECT_EQ(decision.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpStatusTable,
    ::testing::Values(StatusCase{401, true, "服务端鉴权被拒(401,token 错误或过期)"},
                      StatusCase{415, true, "服务端不接受推流的视频编码(415)"},
                      StatusCase{0, false, ""}, StatusCase{503, false, ""},
                      StatusCase{409, false, ""}));

}  // namespace
}  // namespace orvan::group
