// Remote users joining and leaving, the media flags they announce and the
// remote media states the application hears about.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/calls/call_session.h"
#include "engine/engine_room_test_support.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;
using Events = std::vector<std::string>;

class ParticipantsTest : public RoomHandlersTest {
 protected:
  void setVideoState(const std::string& user, RemoteVideoState state,
                     RemoteMediaStateReason reason) {
    onCtrl([&] { engine_->participants().setRemoteVideoState(session_, user, state, reason); });
  }
  size_t remoteRecords() {
    size_t n = 0;
    onCtrl([&] {
      n = session_->withMedia(
          [](const ChannelSession::MediaState& media) { return media.remoteMedia.size(); });
    });
    return n;
  }
};

TEST_F(ParticipantsTest, ALeavingUserStopsWhatWasReceivingBeforeTheLeaveEvent) {
  EXPECT_EQ(eventsOf("JOIN", "bob", json::object()), Events{"joined:bob"});
  setVideoState("bob", REMOTE_VIDEO_STATE_DECODING, REMOTE_REASON_INTERNAL);

  // Only video was reported as receiving: audio, still stopped, gets no event.
  EXPECT_EQ(eventsOf("LEAVE", "bob", {{"reason", "KICKED"}}),
            (Events{"videoState:bob:0:3", "left:bob:2"}));
  EXPECT_EQ(remoteRecords(), 0u);
  // A user without a record gets no state events.
  const size_t before = handler_.events().size();
  setVideoState("bob", REMOTE_VIDEO_STATE_DECODING, REMOTE_REASON_INTERNAL);
  EXPECT_EQ(handler_.since(before), Events{});
}

TEST_F(ParticipantsTest, LeaveReasonWordsAreExactAndUnknownOnesAreLogged) {
  struct Case {
    json payload;
    int code;
    bool warned;
  };
  const Case cases[] = {{{{"reason", "KICKED"}}, 2, false},
                        {{{"reason", "kicked"}}, 6, true},
                        {json::object(), 6, false},
                        {{{"reason", "DUPLICATE_LOGIN"}}, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    deliver("JOIN", "bob", json::object());
    LogCapture logs;
    EXPECT_EQ(eventsOf("BYE", "bob", c.payload), Events{"left:bob:" + std::to_string(c.code)});
    EXPECT_EQ(logs.contains("Unrecognised leave reason from server: kicked, treating as UNKNOWN"),
              c.warned);
  }
}

TEST_F(ParticipantsTest, AStateIsPostedOnlyWhenItChanges) {
  deliver("JOIN", "bob", json::object());
  const size_t before = handler_.events().size();
  setVideoState("bob", REMOTE_VIDEO_STATE_DECODING, REMOTE_REASON_INTERNAL);
  setVideoState("bob", REMOTE_VIDEO_STATE_DECODING, REMOTE_REASON_MEDIA_RECOVERED);
  setVideoState("bob", REMOTE_VIDEO_STATE_FROZEN, REMOTE_REASON_NO_MEDIA_PROGRESS);
  EXPECT_EQ(handler_.since(before), (Events{"videoState:bob:2:0", "videoState:bob:1:4"}));
}

TEST_F(ParticipantsTest, AnnouncedFlagsArePostedAtEveryAnnouncement) {
  struct Case {
    const char* source;
    Events announced;
  };
  const Case cases[] = {
      {"screen", {"joined:bob", "videoEnabled:bob:0", "screen:bob:1"}},
      {"SCREEN", {"joined:bob", "videoEnabled:bob:0", "screen:bob:1"}},
      {"Screen", {"joined:bob", "videoEnabled:bob:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    deliver("BYE", "bob", json::object());
    const json ready = {{"role", "CALLER"},
                        {"peerId", "bob"},
                        {"peerVideoEnabled", false},
                        {"peerAudioEnabled", "yes"},
                        {"peerVideoSource", c.source}};
    // Audio was announced with a non-boolean: it counts as never announced.
    EXPECT_EQ(eventsOf("READY", "", ready), c.announced);
    EXPECT_EQ(eventsOf("READY", "", ready), c.announced);
  }
}

TEST_F(ParticipantsTest, AOneToOneJoinResetsAKnownParticipant) {
  onCtrl([&] { session_->ensureCallSession(); });
  Participant known;
  known.userId = "bob";
  known.role = "CALLER";
  known.lowStream = 1;
  session_->callSession()->addOrUpdateParticipant(known);

  EXPECT_EQ(eventsOf("JOIN", "bob", json::object()), Events{"joined:bob"});
  Participant fresh;
  fresh.userId = "bob";
  EXPECT_EQ(session_->callSession()->getParticipant("bob"), fresh);
}

}  // namespace
}  // namespace orvan::test
