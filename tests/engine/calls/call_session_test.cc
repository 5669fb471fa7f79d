#include "engine/calls/call_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace orvan {
namespace {

Participant Full(const std::string& userId) {
  return Participant{userId, "host", "http://play/" + userId, "http://pub/" + userId,
                     "edge.example", 1, 0};
}

std::vector<std::string> UserIds(const CallSession& session) {
  std::vector<std::string> ids;
  for (const Participant& p : session.getAllParticipants()) ids.push_back(p.userId);
  return ids;
}

TEST(CallSessionTest, NewRegistryIsEmptyOneToOne) {
  CallSession session;
  EXPECT_EQ(session.callType(), ONE_TO_ONE);
  EXPECT_EQ(session.getParticipantCount(), 0u);
  EXPECT_TRUE(session.getAllParticipants().empty());
  EXPECT_FALSE(session.getParticipant("a").has_value());
}

TEST(CallSessionTest, InitializeEmptiesRegistryAndLogs) {
  test::LogCapture log;
  CallSession session;
  session.initialize("old", "me", GROUP);
  session.setLocalRole("host");
  session.setPublishUrl("http://pub/me");
  session.addOrUpdateParticipant(Full("a"));

  session.initialize("room1", "u1", MESH);
  EXPECT_EQ(session.getParticipantCount(), 0u);
  EXPECT_EQ(session.localRole(), "");
  EXPECT_EQ(session.publishUrl(), "");
  EXPECT_EQ(session.channelId(), "room1");
  EXPECT_EQ(session.userId(), "u1");
  EXPECT_EQ(session.callType(), MESH);
  EXPECT_TRUE(log.contains("CallSession initialized: channel=room1, user=u1, type=2"));
  EXPECT_TRUE(log.contains("Local role set: host"));
}

TEST(CallSessionTest, ResetClearsEverythingButCallType) {
  test::LogCapture log;
  CallSession session;
  session.initialize("room1", "u1", GROUP);
  session.setLocalRole("host");
  session.setPublishUrl("http://pub/me");
  session.addOrUpdateParticipant(Full("a"));

  session.reset();
  EXPECT_EQ(session.callType(), GROUP);
  EXPECT_EQ(session.channelId(), "");
  EXPECT_EQ(session.userId(), "");
  EXPECT_EQ(session.localRole(), "");
  EXPECT_EQ(session.publishUrl(), "");
  EXPECT_EQ(session.getParticipantCount(), 0u);
  EXPECT_EQ(log.count("CallSession reset"), 1);
}

TEST(CallSessionTest, SecondAddReplacesTheWholeRecord) {
  test::LogCapture log;
  CallSession session;
  session.addOrUpdateParticipant(Full("a"));
  Participant sparse;
  sparse.userId = "a";
  sparse.publishing = 1;
  session.addOrUpdateParticipant(sparse);

  EXPECT_EQ(session.getParticipantCount(), 1u);
  EXPECT_EQ(session.getParticipant("a"), sparse);
  EXPECT_EQ(log.count("Participant added: a"), 1);
  EXPECT_EQ(log.count("Participant updated: a"), 1);
}

TEST(CallSessionTest, RemoveOnlyExistingEntries) {
  CallSession session;
  session.addOrUpdateParticipant(Full("a"));
  test::LogCapture log;
  session.removeParticipant("b");
  EXPECT_EQ(session.getParticipantCount(), 1u);
  EXPECT_FALSE(log.contains("Participant removed"));

  session.removeParticipant("a");
  EXPECT_FALSE(session.hasParticipant("a"));
  EXPECT_EQ(log.count("Participant removed: a"), 1);
}

TEST(CallSessionTest, ParticipantsListInByteOrderOfUserId) {
  CallSession session;
  for (const char* id : {"b", "a", "B", "ab", ""}) {
    Participant p;
    p.userId = id;
    session.addOrUpdateParticipant(p);
  }
  EXPECT_EQ(UserIds(session), (std::vector<std::string>{"", "B", "a", "ab", "b"}));
}

TEST(CallSessionTest, LookupGivesACopyThatLaterChangesDoNotTouch) {
  CallSession session;
  session.addOrUpdateParticipant(Full("a"));
  std::optional<Participant> held = session.getParticipant("a");
  ASSERT_TRUE(held.has_value());

  Participant changed = Full("a");
  changed.lowStream = 0;
  session.addOrUpdateParticipant(changed);
  session.removeParticipant("a");
  EXPECT_EQ(*held, Full("a"));

  session.addOrUpdateParticipant(Full("b"));
  held = session.getParticipant("b");
  held->role = "edited";
  EXPECT_EQ(session.getParticipant("b")->role, "host");
}

TEST(CallSessionTest, PublishUrlIsNeverLogged) {
  test::LogCapture log;
  CallSession session;
  session.setPublishUrl("http://pub/live?token=s3cret");
  EXPECT_EQ(session.publishUrl(), "http://pub/live?token=s3cret");
  EXPECT_TRUE(log.contains("Publish URL set"));
  EXPECT_FALSE(log.contains("s3cret"));
}

TEST(CallSessionTest, DestructionLogsResetOnceMore) {
  test::LogCapture log;
  {
    CallSession session;
    session.reset();
  }
  EXPECT_EQ(log.count("CallSession reset"), 2);
}

TEST(CallSessionTest, ConcurrentWritersAndReadersKeepEveryEntry) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  CallSession session;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&session, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        session.addOrUpdateParticipant(Full(id));
        session.addOrUpdateParticipant(Full(id));
        EXPECT_TRUE(session.getParticipant(id).has_value());
        session.getAllParticipants();
        if (i % 2 == 1) session.removeParticipant(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(session.getParticipantCount(), static_cast<size_t>(kThreads * kPerThread / 2));
}

}  // namespace
}  // namespace orvan
