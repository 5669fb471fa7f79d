// The peer server's presence log: what a waiting peer is told, from its
// position, as peers come and go; and how departures are forgotten.
#include "presence_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

// Everything a peer at `position` is told, one change per wait, as "name,id,0|1".
std::vector<std::string> Drain(const PresenceLog& log, uint64_t* position, int self,
                               uint64_t upTo = PresenceLog::kLatest) {
  std::vector<std::string> told;
  while (auto change = log.next(position, self, upTo)) {
    told.push_back(change->name + "," + std::to_string(change->id) + "," + (change->connected ? "1" : "0"));
  }
  return told;
}

TEST(PresenceLogTest, EachPeerLearnsTheChangesAfterItsPosition) {
  PresenceLog log;
  uint64_t a = log.signedIn(1, "a");
  uint64_t b = log.signedIn(2, "b");
  log.signedIn(3, "c");
  log.signedOut(2);
  EXPECT_EQ(Drain(log, &a, 1), (std::vector<std::string>{"c,3,1", "b,2,0"}));
  // b is gone; c signed in after b's position and is still here.
  EXPECT_EQ(Drain(log, &b, 2), (std::vector<std::string>{"c,3,1"}));
  log.signedIn(4, "d");
  log.signedOut(4);  // came and went after a's position: a never heard of d
  log.signedOut(3);
  EXPECT_EQ(Drain(log, &a, 1), (std::vector<std::string>{"c,3,0"}));
  EXPECT_EQ(a, log.head());
}

TEST(PresenceLogTest, ChangesStopAtTheMarkOfAQueuedMessage) {
  PresenceLog log;
  uint64_t a = log.signedIn(1, "a");
  log.signedIn(2, "b");
  const uint64_t mark = log.head();  // a message from b queued now
  log.signedIn(3, "c");
  EXPECT_EQ(Drain(log, &a, 1, mark), (std::vector<std::string>{"b,2,1"}));
  EXPECT_EQ(Drain(log, &a, 1), (std::vector<std::string>{"c,3,1"}));
}

TEST(PresenceLogTest, DeparturesAreForgottenOncePassedOrBeyondTheKeptNumber) {
  PresenceLog log;
  uint64_t a = log.signedIn(1, "a");
  for (int id = 2; id <= 6; ++id) log.signedIn(id, "p" + std::to_string(id));
  uint64_t late = log.head();
  for (int id = 2; id <= 6; ++id) log.signedOut(id);
  EXPECT_EQ(log.departures(), 5u);
  log.forgetDeparturesUpTo(late + 2);
  EXPECT_EQ(log.departures(), 3u);
  const uint64_t forgotten = log.keepNewestDepartures(1);
  EXPECT_EQ(log.departures(), 1u);
  EXPECT_GT(forgotten, late + 2);
  EXPECT_LT(forgotten, log.head());
  // A peer before `forgotten` has missed changes (the server signs it out);
  // what is left is told in order.
  EXPECT_LT(a, forgotten);
  EXPECT_EQ(Drain(log, &late, 99), (std::vector<std::string>{"p6,6,0"}));
}

}  // namespace
}  // namespace orvan::internal
