#include "session/pairing/host_pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pairing_rig.h"
#include "session/pairing/pairing_proof.h"

namespace kestov {
namespace {

using namespace testing;

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherDevice[] = "1123456789abcdef0123456789abcdef";
constexpr char kKeyPrefix[] = "pair:resume-key=";

// The host alone, spoken to with raw messages from any user id.
class HostPairingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& pin : host_.pins) EXPECT_FALSE(bus_.logMentions("," + pin) || bus_.logMentions(": " + pin)) << pin;
    EXPECT_FALSE(bus_.logMentions(kPassword));
  }
  // Sends `text` from `user` to the host; returns what the host answered it,
  // but for the session key that follows each "pair:ok" (see keyOf).
  std::vector<std::string> say(const std::string& user, const std::string& text) {
    const size_t before = bus_.sent.size();
    bus_.queue.push_back({user, kHostUser, text});
    bus_.pump();
    std::vector<std::string> answers;
    for (size_t i = before; i < bus_.sent.size(); ++i) {
      if (bus_.sent[i].to == user && bus_.sent[i].text.rfind(kKeyPrefix, 0) != 0) answers.push_back(bus_.sent[i].text);
    }
    return answers;
  }
  // The session key the host handed `user` last; "" when none.
  std::string keyOf(const std::string& user) {
    const std::vector<std::string> texts = bus_.textsTo(user);
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      if (it->rfind(kKeyPrefix, 0) == 0) return it->substr(std::string(kKeyPrefix).size());
    }
    return {};
  }
  // The last text the host sent `user`, but for session keys.
  std::string lastTo(const std::string& user) {
    const std::vector<std::string> texts = bus_.textsTo(user);
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      if (it->rfind(kKeyPrefix, 0) != 0) return *it;
    }
    return {};
  }
  // Five wrong PINs from `user`: the last answer.
  std::string loseRound(const std::string& user) {
    std::string answer;
    for (int i = 0; i < 5; ++i) answer = last(say(user, "pair:pin=000000x,dev"));
    return answer;
  }
  std::string pinOf(const std::string& user) { return "pair:pin=" + host_.pairing.pendingPin() + "," + kDevice; }
  std::string last(const std::vector<std::string>& v) { return v.empty() ? "" : v.back(); }
  void pairWithPin(const std::string& user) {
    say(user, std::string("pair:hello=") + kDevice + ",pin,pwd");
    ASSERT_EQ(last(say(user, pinOf(user))), "pair:ok");
  }

  Bus bus_;
  FakeScheduler scheduler_;
  MemoryPasswordStore store_;
  HostSide host_{bus_, scheduler_, store_};
};

TEST_F(HostPairingTest, PinRouteGrantsOnceAndTheUsedPinDies) {
  EXPECT_EQ(say("ctlA", std::string("pair:hello=") + kDevice + ",pin,pwd"), std::vector<std::string>{"pair:required"});
  ASSERT_EQ(host_.pins.size(), 1u);
  const std::string used = host_.pins.back();
  EXPECT_EQ(say("ctlA", "pair:pin=" + used), std::vector<std::string>{"pair:fail=no-id"});
  EXPECT_EQ(say("ctlA", "pair:pin=" + used + "," + kDevice), std::vector<std::string>{"pair:ok"});
  EXPECT_EQ(host_.grants, std::vector<std::string>{"ctlA"});
  EXPECT_NE(host_.pairing.pendingPin(), used);
  host_.pairing.revokeAccess();
  EXPECT_EQ(say("ctlA", "pair:pin=" + used + "," + kDevice), std::vector<std::string>{"pair:fail=bad-pin"});
}

TEST_F(HostPairingTest, WrongPinsPauseOnlyTheMemberThatGuesses) {
  say("ctlA", std::string("pair:hello=") + kDevice + ",pin,pwd");
  const std::string first = host_.pairing.pendingPin();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(last(say("ctlA", "pair:pin=000000x,dev")), "pair:fail=bad-pin");
  EXPECT_EQ(last(say("ctlA", "pair:pin=000000x,dev")), "pair:fail=too-many");
  EXPECT_NE(host_.pairing.pendingPin(), first);
  // Its second round lost: its PIN entries pause 30 s, the right PIN included.
  EXPECT_EQ(loseRound("ctlA"), "pair:fail=too-many");
  EXPECT_EQ(last(say("ctlA", pinOf("ctlA"))), "pair:fail=pin-locked");
  scheduler_.advance(29);
  EXPECT_EQ(last(say("ctlA", pinOf("ctlA"))), "pair:fail=pin-locked");
  scheduler_.advance(1);
  // Third round: its pause doubles.
  EXPECT_EQ(loseRound("ctlA"), "pair:fail=too-many");
  scheduler_.advance(59);
  EXPECT_EQ(last(say("ctlA", pinOf("ctlA"))), "pair:fail=pin-locked");
  // Guessing as fast as it is let, for an hour, it never closes PIN entry
  // for anyone else.
  for (int step = 0; step < 360; ++step) {
    say("ctlA", "pair:pin=000000x,dev");
    scheduler_.advance(10);
  }
  EXPECT_EQ(last(say("ctlC", pinOf("ctlC"))), "pair:ok");
  // Pairing clears the rounds.
  host_.pairing.revokeAccess();
  EXPECT_EQ(last(say("ctlA", pinOf("ctlA"))), "pair:ok");
}

TEST_F(HostPairingTest, ManyGuessingMembersPauseEveryoneForAWhile) {
  say("ctlC", std::string("pair:hello=") + kDevice + ",pin,pwd");  // the host shows a PIN
  // Each member's first round is free; ten of them are fifty guesses.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(loseRound("ctl" + std::to_string(i)), "pair:fail=too-many");
  EXPECT_EQ(loseRound("ctl10"), "pair:fail=too-many");
  EXPECT_EQ(last(say("ctlC", pinOf("ctlC"))), "pair:fail=pin-locked");
  scheduler_.advance(30);
  EXPECT_EQ(last(say("ctlC", pinOf("ctlC"))), "pair:ok");
}

TEST_F(HostPairingTest, AnotherControllerIsBusyWhileOneHasAccess) {
  pairWithPin("ctlA");
  for (const std::string& text : {std::string("pair:hello=") + kDevice + ",pin,pwd", pinOf("ctlB"),
                                 std::string("pair:hello=") + kDevice + ",acct,takeover", std::string("pair:ping")}) {
    EXPECT_EQ(say("ctlB", text), std::vector<std::string>{"pair:busy"}) << text;
  }
  EXPECT_EQ(say("ctlA", "pair:ping"), std::vector<std::string>{"pair:alive"});
  EXPECT_EQ(host_.grants, std::vector<std::string>{"ctlA"});
}

TEST_F(HostPairingTest, KickedControllerIsRefusedForAMinute) {
  pairWithPin("ctlA");
  host_.pairing.kickAuthorized();
  EXPECT_EQ(host_.revocations, std::vector<std::string>{"ctlA"});
  EXPECT_EQ(say("ctlA", pinOf("ctlA")), std::vector<std::string>{"pair:kicked"});
  scheduler_.advance(60);
  EXPECT_EQ(say("ctlA", pinOf("ctlA")), std::vector<std::string>{"pair:ok"});
}

TEST_F(HostPairingTest, LostControllerIsToldSoUntilItSaysHelloAgain) {
  pairWithPin("ctlA");
  host_.pairing.revokeAccess();
  host_.pairing.rememberLost("ctlA");
  EXPECT_EQ(say("ctlA", "pair:ping"), std::vector<std::string>{"pair:lost"});
  EXPECT_EQ(say("ctlA", "scr:list"), std::vector<std::string>{"pair:lost"});
  EXPECT_TRUE(say("ctlA", "scr:list").empty());  // at most one notice every 2 s
  scheduler_.advance(2);
  EXPECT_EQ(say("ctlA", "scr:list"), std::vector<std::string>{"pair:lost"});
  EXPECT_EQ(say("ctlA", std::string("pair:hello=") + kDevice + ",pin,pwd"), std::vector<std::string>{"pair:required"});
  EXPECT_FALSE(host_.pairing.isLostPeer("ctlA"));
}

class HostPasswordTest : public HostPairingTest {
 protected:
  void SetUp() override { store_.hostKey = PasswordKey{kSalt, kKey}; }
  // The challenge's nonce after a password-capable hello.
  std::string challenge(const std::string& user) {
    const std::string answer = last(say(user, std::string("pair:hello=") + kDevice + ",pin,pwd"));
    const std::string prefix = std::string("pair:password-challenge=") + kSalt + ",";
    EXPECT_EQ(answer.substr(0, prefix.size()), prefix);
    return answer.substr(prefix.size());
  }
  // The proof of `user` on `device` for this host, unless told otherwise.
  std::string proof(const std::string& nonce, const std::string& key = kKey, const std::string& user = "ctlA",
                    const std::string& device = kDevice, const std::string& hostChannel = kHostChannel) {
    return "pair:password-proof=" + *VexiPasswordProof(kSalt, key, {hostChannel, user, device, nonce});
  }
};

TEST_F(HostPasswordTest, RightProofGrantsAndANonceIsAnsweredOnce) {
  const std::string nonce = challenge("ctlA");
  EXPECT_EQ(challenge("ctlA"), nonce);  // a repeated hello gets the same challenge
  EXPECT_EQ(say("ctlA", proof(nonce)), std::vector<std::string>{"pair:ok"});
  host_.pairing.revokeAccess();
  EXPECT_EQ(say("ctlA", proof(nonce)), std::vector<std::string>{"pair:fail=password-expired"});
}

TEST_F(HostPasswordTest, StaleForeignOrChangedChallengesExpire) {
  std::string nonce = challenge("ctlA");
  scheduler_.advance(120);
  EXPECT_EQ(say("ctlA", proof(nonce)), std::vector<std::string>{"pair:fail=password-expired"});
  nonce = challenge("ctlA");
  EXPECT_EQ(say("ctlB", proof(nonce)), std::vector<std::string>{"pair:fail=password-expired"});
  store_.hostKey = PasswordKey{kSalt, std::string(64, 'a')};  // the password was changed
  EXPECT_EQ(say("ctlA", proof(nonce)), std::vector<std::string>{"pair:fail=password-expired"});
}

TEST_F(HostPasswordTest, FifthWrongProofLocksThePasswordButNotThePin) {
  const std::string wrongKey(64, 'b');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(last(say("ctlA", proof(challenge("ctlA"), wrongKey))), "pair:fail=bad-password");
  EXPECT_EQ(last(say("ctlA", proof(challenge("ctlA"), wrongKey))), "pair:fail=password-locked");
  EXPECT_EQ(last(say("ctlA", proof(challenge("ctlA")))), "pair:fail=password-locked");
  EXPECT_EQ(last(say("ctlA", pinOf("ctlA"))), "pair:ok");
  host_.pairing.revokeAccess();
  scheduler_.advance(600);
  EXPECT_EQ(last(say("ctlA", proof(challenge("ctlA")))), "pair:ok");
}

TEST_F(HostPasswordTest, PasswordTypedIntoThePinFieldIsCheckedByDerivingItsKey) {
  challenge("ctlA");
  EXPECT_TRUE(say("ctlA", std::string("pair:pin=") + kPassword + "," + kDevice).empty());
  scheduler_.runBackground();
  EXPECT_EQ(lastTo("ctlA"), "pair:ok");
  host_.pairing.revokeAccess();
  say("ctlA", std::string("pair:pin=wrong horse,") + kDevice);
  scheduler_.runBackground();
  EXPECT_EQ(lastTo("ctlA"), "pair:fail=bad-pin");
}

TEST_F(HostPasswordTest, ProofMadeForAnotherHostUserOrDeviceIsWrong) {
  const struct {
    const char* name;
    const char* user;
    const char* device;
    const char* hostChannel;
  } cases[] = {{"another host", "ctlA", kDevice, "987654321"},
               {"another controller", "ctlB", kDevice, kHostChannel},
               {"another device", "ctlA", kOtherDevice, kHostChannel}};
  for (const auto& c : cases) {
    EXPECT_EQ(last(say("ctlA", proof(challenge("ctlA"), kKey, c.user, c.device, c.hostChannel))),
              "pair:fail=bad-password")
        << c.name;
  }
  EXPECT_EQ(last(say("ctlA", proof(challenge("ctlA")))), "pair:ok");
}

class HostAccountTest : public HostPairingTest {
 protected:
  void SetUp() override { host_.pairing.setAccountPairKey(kPairKey); }
  std::string challenge(const std::string& user, const std::string& suffix = ",acct") {
    const std::string answer = last(say(user, std::string("pair:hello=") + kDevice + suffix));
    EXPECT_EQ(answer.rfind("pair:challenge=", 0), 0u) << answer;
    return answer.substr(std::string("pair:challenge=").size());
  }
  std::string proof(const std::string& nonce, const std::string& user, const std::string& hostChannel = kHostChannel) {
    return "pair:proof=" + nonce + "," + SameAccountProof(kPairKey, {hostChannel, user, kDevice, nonce});
  }
};

TEST_F(HostAccountTest, SameAccountProofGrantsWithoutAPin) {
  const std::string nonce = challenge("ctlA");
  EXPECT_EQ(challenge("ctlA"), nonce);
  EXPECT_EQ(say("ctlA", proof(nonce, "ctlA")), std::vector<std::string>{"pair:ok"});
  EXPECT_TRUE(host_.pairing.byAccount());
}

TEST_F(HostAccountTest, ProofMadeForAnotherHostOrUserIsRefused) {
  // A hostile host relays our challenge to a visiting controller of the
  // account; the proof it gets back names the other host and that controller.
  const std::string nonce = challenge("ctlEvil");
  EXPECT_EQ(say("ctlEvil", proof(nonce, "ctlVictim", "987654321")), std::vector<std::string>{"pair:required"});
  const std::string again = challenge("ctlEvil");
  EXPECT_EQ(say("ctlEvil", proof(again, "ctlVictim")), std::vector<std::string>{"pair:required"});
  EXPECT_TRUE(host_.grants.empty());
}

TEST_F(HostAccountTest, AnotherMembersProofCannotUseUpTheChallenge) {
  const std::string nonce = challenge("ctlA");
  EXPECT_TRUE(say("ctlEvil", "pair:proof=" + nonce + "," + std::string(64, '0')).empty());
  EXPECT_EQ(say("ctlA", proof(nonce, "ctlA")), std::vector<std::string>{"pair:ok"});
  EXPECT_EQ(host_.grants, std::vector<std::string>{"ctlA"});
}

TEST_F(HostAccountTest, TakeoverHandsAccessToTheOtherDeviceOfTheAccount) {
  pairWithPin("ctlA");
  EXPECT_EQ(last(say("ctlB", std::string("pair:hello=") + kDevice + ",acct")), "pair:busy");
  const std::string nonce = challenge("ctlB", ",acct,takeover");
  EXPECT_EQ(say("ctlB", proof(nonce, "ctlB")), std::vector<std::string>{"pair:ok"});
  EXPECT_EQ(bus_.textsTo("ctlA").back(), "pair:taken");
  EXPECT_EQ(host_.grants, (std::vector<std::string>{"ctlA", "ctlB"}));
  EXPECT_EQ(host_.pairing.authorizedPeer(), "ctlB");
}

TEST_F(HostAccountTest, FilesOnlyNeedsTheAccount) {
  EXPECT_EQ(say("ctlA", std::string("pair:hello=") + kDevice + ",pin,files"),
            std::vector<std::string>{"pair:fail=files-not-allowed"});
  const std::string nonce = challenge("ctlA", ",acct,files");
  EXPECT_EQ(say("ctlA", "pair:proof=" + nonce + "," + std::string(64, '0')),
            std::vector<std::string>{"pair:fail=files-not-allowed"});
  EXPECT_EQ(say("ctlA", proof(challenge("ctlA", ",acct,files"), "ctlA")), std::vector<std::string>{"pair:ok"});
  EXPECT_TRUE(host_.pairing.authorizedFilesOnly());
}

TEST_F(HostAccountTest, ASignOutOrAnotherAccountEndsOnlyTheAccountsGrant) {
  struct Case {
    const char* name;
    bool byAccount;
    const char* newKey;
    bool keepsAccess;
  };
  const Case cases[] = {
      {"account grant, signed out", true, "", false},
      {"account grant, another account", true, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"PIN grant, signed out", false, "", true},
  };
  for (const Case& c : cases) {
    host_.pairing.connectionEnded();
    host_.pairing.setAccountPairKey(kPairKey);
    if (c.byAccount) {
      ASSERT_EQ(say("ctlA", proof(challenge("ctlA"), "ctlA")), std::vector<std::string>{"pair:ok"}) << c.name;
    } else {
      pairWithPin("ctlA");
    }
    const std::string key = keyOf("ctlA");
    host_.pairing.setAccountPairKey(c.newKey);
    EXPECT_EQ(host_.pairing.authorizedPeer(), c.keepsAccess ? "ctlA" : "") << c.name;
    if (!c.keepsAccess) {
      // Nor does the session key from that grant bring it back.
      const std::string answer = last(say("ctlA", std::string("pair:resume=") + kDevice + ",pin,pwd"));
      EXPECT_EQ(answer, "pair:required") << c.name;
    }
  }
}

// The session key: a grant ends with the connections it was made on, and only
// the controller it was made for takes it back, by proving the key.
class HostResumeTest : public HostPairingTest {
 protected:
  void TearDown() override {
    HostPairingTest::TearDown();
    for (const std::string& key : keys_) EXPECT_FALSE(bus_.logMentions(key)) << "session key in the log";
  }
  // Pairs `user` by PIN and returns the session key it was handed.
  std::string paired(const std::string& user) {
    pairWithPin(user);
    keys_.push_back(keyOf(user));
    EXPECT_EQ(keys_.back().size(), 64u);
    return keys_.back();
  }
  std::string resume(const std::string& user, const std::string& device = kDevice) {
    return last(say(user, "pair:resume=" + device + ",pin,pwd"));
  }
  // The nonce of a resume challenge ("" for any other answer).
  std::string challengeIn(const std::string& answer) {
    const std::string prefix = "pair:resume-challenge=";
    return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : std::string();
  }
  std::string resumeProof(const std::string& nonce, const std::string& key, const std::string& user = "ctlA") {
    return "pair:resume-proof=" + nonce + "," + SessionResumeProof(key, {kHostChannel, user, kDevice, nonce});
  }
  std::vector<std::string> keys_;
};

TEST_F(HostResumeTest, GrantEndsWithEitherSidesConnectionAndTheSessionKeyTakesItBack) {
  std::string key = paired("ctlA");
  auto pinShown = [&] {
    return std::count_if(host_.statuses.begin(), host_.statuses.end(),
                         [](const std::string& s) { return s.rfind("验证码", 0) == 0; });
  };
  const auto pinShownBefore = pinShown();
  const std::string pin = host_.pairing.pendingPin();
  const struct {
    const char* name;
    std::function<void()> renew;
  } renewals[] = {{"the host's connection was renewed", [&] { host_.pairing.connectionEnded(); }},
                  {"the controller's seat was renewed", [&] { EXPECT_TRUE(host_.pairing.peerArrived("ctlA")); }}};
  for (const auto& r : renewals) {
    SCOPED_TRACE(r.name);
    r.renew();
    EXPECT_EQ(host_.pairing.authorizedPeer(), "");
    EXPECT_EQ(host_.revocations.back(), "ctlA");
    EXPECT_TRUE(say("ctlA", "kbd:text=x").empty());
    const std::string nonce = challengeIn(resume("ctlA"));
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(say("ctlA", resumeProof(nonce, key)), std::vector<std::string>{"pair:ok"});
    EXPECT_EQ(host_.pairing.authorizedPeer(), "ctlA");
    // Every grant comes with a fresh key.
    EXPECT_NE(keyOf("ctlA"), key);
    key = keyOf("ctlA");
    keys_.push_back(key);
  }
  EXPECT_EQ(host_.grants, (std::vector<std::string>{"ctlA", "ctlA", "ctlA"}));
  EXPECT_TRUE(host_.routes.routed.empty());
  // No PIN was asked for, shown or used up.
  EXPECT_EQ(host_.pairing.pendingPin(), pin);
  EXPECT_EQ(pinShown(), pinShownBefore);
}

// What a member holding a token does to take a paired session over: it joins
// as the host (the host's connection is replaced), then as the paired
// controller, and the host rejoins to find it under the controller's id.
TEST_F(HostResumeTest, MemberUnderThePairedUserIdIsAskedToPairAndCannotDriveTheHost) {
  const std::string key = paired("ctlA");
  host_.pairing.connectionEnded();
  EXPECT_TRUE(host_.pairing.peerArrived("ctlA"));
  EXPECT_TRUE(say("ctlA", "kbd:text=pwned").empty());
  EXPECT_TRUE(say("ctlA", "scr:set=1").empty());
  EXPECT_TRUE(host_.routes.routed.empty());
  const std::string nonce = challengeIn(resume("ctlA"));
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(say("ctlA", resumeProof(nonce, std::string(64, '0'))), std::vector<std::string>{"pair:required"});
  // A wrong proof forgets the key: the right one is worth nothing now.
  EXPECT_EQ(resume("ctlA"), "pair:required");
  EXPECT_EQ(host_.grants, std::vector<std::string>{"ctlA"});
  EXPECT_EQ(host_.pairing.authorizedPeer(), "");
}

TEST_F(HostResumeTest, OnlyTheSameUserAndDeviceResumeAndOnlyForAWhile) {
  const std::string key = paired("ctlA");
  host_.pairing.connectionEnded();
  EXPECT_EQ(resume("ctlB"), "pair:required");
  EXPECT_EQ(resume("ctlA", kOtherDevice), "pair:required");
  // A challenge that went out on a connection that has ended is void.
  const std::string nonce = challengeIn(resume("ctlA"));
  host_.pairing.connectionEnded();
  EXPECT_TRUE(say("ctlA", resumeProof(nonce, key)).empty());
  scheduler_.advance(600);
  EXPECT_EQ(resume("ctlA"), "pair:required");
}

// A takeover through the account service: the holder of the seat, paired or
// only holding a session key from a grant that ended with its connection, is
// told "pair:taken" and cannot take the grant back with that key.
TEST_F(HostResumeTest, ControllerTakenOverIsToldAndLosesItsSessionKey) {
  for (const bool grantEndedFirst : {false, true}) {
    SCOPED_TRACE(grantEndedFirst ? "grant already ended with its connection" : "paired");
    paired("ctlA");
    if (grantEndedFirst) host_.pairing.connectionEnded();
    host_.pairing.yieldToTakeover("ctlA");
    bus_.pump();
    EXPECT_EQ(lastTo("ctlA"), "pair:taken");
    EXPECT_TRUE(host_.pairing.authorizedPeer().empty());
    EXPECT_EQ(resume("ctlA"), "pair:required");
    host_.pairing.revokeAccess();
  }
}

TEST_F(HostResumeTest, KickedControllerLosesItsSessionKey) {
  paired("ctlA");
  host_.pairing.kickAuthorized();
  scheduler_.advance(60);
  EXPECT_EQ(resume("ctlA"), "pair:required");
}

// The controller's connection went away and never came back (the signaling
// server was down longer than it keeps trying): a new controller is not told
// "pair:busy", and the old one's key dies with the new grant.
TEST_F(HostResumeTest, NewControllerPairsOnceTheGrantEndedWithItsConnection) {
  paired("ctlA");
  host_.pairing.connectionEnded();
  EXPECT_EQ(say("ctlB", std::string("pair:hello=") + kOtherDevice + ",pin,pwd"), std::vector<std::string>{"pair:required"});
  EXPECT_EQ(last(say("ctlB", "pair:pin=" + host_.pairing.pendingPin() + "," + kOtherDevice)), "pair:ok");
  EXPECT_EQ(resume("ctlA"), "pair:busy");
  EXPECT_FALSE(host_.pairing.peerArrived("ctlC"));
}

}  // namespace
}  // namespace kestov
