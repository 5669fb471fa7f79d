// The slot protocol's pure rules: markers kept in a binding's arguments, the
// queries of the slot requests, the session-only split of a play URL, and
// what a refused bind means to a caller that falls back.
#include "whep/slot_bindings.h"

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

TEST(SlotBindingsTest, MarkersAreWholePairsSetOnceAndRemovedExactly) {
  struct Case {
    std::string args, key, value;
    bool present;
    std::string expected;
  };
  const Case cases[] = {
      {"", "audio", "0", true, "audio=0"},
      {"audio=0", "audio", "0", true, "audio=0"},  // twice: still one marker
      {"stream_type=low&audio=0", "audio", "0", false, "stream_type=low"},
      {"audio=0&stream_type=low", "audio", "0", false, "stream_type=low"},
      {"stream_type=low", "paused", "1", true, "stream_type=low&paused=1"},
      // Look-alike keys and values are other pairs, left as they are.
      {"paused=10&xpaused=1", "paused", "1", true, "xpaused=1&paused=1"},
      {"audio=00&myaudio=0", "audio", "0", false, "myaudio=0"},
      {"a=1&&b=2", "paused", "1", false, "a=1&b=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetQueryMarker(c.args, c.key, c.value, c.present), c.expected) << c.args;
  }
  EXPECT_TRUE(HasQueryMarker("stream_type=low&paused=1", "paused", "1"));
  EXPECT_FALSE(HasQueryMarker("paused=10", "paused", "1"));
}

TEST(SlotBindingsTest, RequestQueriesCarryTheSlotStreamAndSwitches) {
  struct Case {
    std::string query, expected;
  };
  const Case cases[] = {
      {BindQuery(5, "alice", "stream_type=low&paused=1"), "slot=5&stream=alice&stream_type=low&paused=1"},
      {BindQuery(3, "", ""), "slot=3"},
      // A stream name cannot add or override parameters.
      {BindQuery(1, "bob&slot=0", ""), "slot=1&stream=bob%26slot%3D0"},
      // Arguments cannot re-target the request either.
      {BindQuery(2, "carol", "slot=7&stream=eve&x=1"), "slot=2&stream=carol&x=1"},
      {AudioQuery(3, false), "slot=3&audio=0"},
      {AudioQuery(3, true), "slot=3&audio=1"},
      {VideoQuery(4, true, 5), "slot=4&active=1&partner=5"},
      {VideoQuery(4, false, -1), "slot=4&active=0"},
      {AppendQuery("http://h/whep/resource/1", "slot=1"), "http://h/whep/resource/1?slot=1"},
      {AppendQuery("http://h/r?token=x", "slot=1"), "http://h/r?token=x&slot=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.query, c.expected);
}

// A slot request carries the token the player played with, unless the
// binding brings the token of its own stream.
TEST(SlotBindingsTest, SlotRequestsCarryThePlayedTokenUnlessTheyHaveTheirOwn) {
  struct Case {
    std::string query, played, expected;
  };
  const Case cases[] = {
      {"slot=1&stream=bob", "token=T%2B1", "slot=1&stream=bob&token=T%2B1"},
      {"slot=1&audio=0", "vhost=v&token=T&x=1", "slot=1&audio=0&token=T"},
      {"slot=1&stream=bob&token=B", "token=T", "slot=1&stream=bob&token=B"},
      {"slot=1&stream=bob", "", "slot=1&stream=bob"},
      {"slot=1&stream=bob", "session=1&", "slot=1&stream=bob"},
      // Only the token pair itself; look-alike keys are not it.
      {"slot=1", "mytoken=M&tokens=S", "slot=1"},
      {"slot=1&xtoken=X", "token=T", "slot=1&xtoken=X&token=T"},
      // The session-only form: the token rides in the query kept aside.
      {"slot=2&stream=carol", "session=1&token=T", "slot=2&stream=carol&token=T"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithPlayedToken(c.query, c.played), c.expected) << c.query << " / " << c.played;
}

TEST(SlotBindingsTest, SessionOnlyUrlSplitsIntoBaseStreamAndQuery) {
  struct Case {
    std::string url;
    bool ok;
    std::string base, stream, query;
  };
  const Case cases[] = {
      {"http://h:1/whep/live/cam1/?x=1", true, "http://h:1/whep/live/cam1", "cam1", "x=1"},
      {"http://h:1/whep/live/cam2", true, "http://h:1/whep/live/cam2", "cam2", ""},
      {"?x=1", false, "", "", "x=1"},
      {"http://", false, "", "", ""},
      {"http://host?x=1", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string base, stream, query;
    EXPECT_EQ(SplitSessionUrl(c.url, base, stream, query), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(stream, c.stream);
    EXPECT_EQ(query, c.query);
  }
}

TEST(SlotBindingsTest, RefusalsTellTheCallerHowToFallBack) {
  struct Case {
    int status;
    WhepBindFailure failure;
  };
  const Case cases[] = {
      {200, WhepBindFailure::kNone},           {202, WhepBindFailure::kNone},
      {0, WhepBindFailure::kTransport},        {405, WhepBindFailure::kNoSlotApi},
      {409, WhepBindFailure::kNoRenegotiation}, {404, WhepBindFailure::kRefused},
      {400, WhepBindFailure::kRefused},        {503, WhepBindFailure::kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(BindFailureForStatus(c.status), c.failure) << c.status;
}

}  // namespace
}  // namespace orvan::internal
