#include "session/pairing/unpaired_seat_watch.h"

#include <gtest/gtest.h>

#include "fake_scheduler.h"

namespace kestov {
namespace {

TEST(UnpairedSeatWatchTest, OnlyAMemberStillUnpairedAtItsBoundIsEvicted) {
  testing::FakeScheduler scheduler;
  std::vector<std::string> evicted;
  UnpairedSeatWatch watch(scheduler, 120, [&](const std::string& user) { evicted.push_back(user); });
  watch.unpaired("squatter");
  watch.unpaired("pairs");
  watch.unpaired("leaves");
  scheduler.advance(60);
  watch.unpaired("squatter");  // seen again: its clock runs on
  watch.settled("pairs");
  watch.settled("leaves");
  scheduler.advance(59);
  EXPECT_TRUE(evicted.empty());
  scheduler.advance(1);
  EXPECT_EQ(evicted, std::vector<std::string>{"squatter"});
  // A member whose grant ended while it stays gets a new while.
  watch.unpaired("pairs");
  scheduler.advance(119);
  EXPECT_EQ(evicted.size(), 1u);
  scheduler.advance(1);
  EXPECT_EQ(evicted, (std::vector<std::string>{"squatter", "pairs"}));
  // The host leaving the channel stops every clock.
  watch.unpaired("late");
  watch.clear();
  scheduler.advance(600);
  EXPECT_EQ(evicted.size(), 2u);
}

}  // namespace
}  // namespace kestov
