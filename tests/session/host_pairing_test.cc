#include "session/pairing/host_pairing.h"

#include <gtest/gtest.h>

#include "pairing_rig.h"
#include "session/pairing/account_proof.h"

namespace kestov {
namespace {

using namespace testing;

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

// The host alone, spoken to with raw messages from any user id.
class HostPairingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& pin : host_.pins) EXPECT_FALSE(bus_.logMentions("," + pin) || bus_.logMentions(": " + pin)) << pin;
    EXPECT_FALSE(bus_.logMentions(kPassword));
  }
  // Sends `text` from `user` to the host; returns what the host answered it.
  std::vector<std::string> say(const std::string& user, const std::string& text) {
    const size_t before = bus_.sent.size();
    bus_.queue.push_back({user, kHostUser, text});
    bus_.pump();
    std::vector<std::string> answers;
    for (size_t i = before; i < bus_.sent.size(); ++i) {
      if (bus_.sent[i].to == user) answers.push_back(bus_.sent[i].text);
    }
    return answers;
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

TEST_F(HostPairingTest, WrongPinsEndARoundWithANewPinAndLaterRoundsPause) {
  say("ctlA", std::string("pair:hello=") + kDevice + ",pin,pwd");
  const std::string first = host_.pairing.pendingPin();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(last(say("ctlA", "pair:pin=000000x,dev")), "pair:fail=bad-pin");
  EXPECT_EQ(last(say("ctlA", "pair:pin=000000x,dev")), "pair:fail=too-many");
  const std::string second = host_.pairing.pendingPin();
  EXPECT_NE(second, first);
  // Another user id changes nothing: the count belongs to the host.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(last(say("ctlB", "pair:pin=000000x,dev")), "pair:fail=bad-pin");
  EXPECT_EQ(last(say("ctlB", "pair:pin=000000x,dev")), "pair:fail=too-many");
  // Second round lost: PIN entry pauses 30 s, the right PIN included.
  EXPECT_EQ(last(say("ctlC", pinOf("ctlC"))), "pair:fail=pin-locked");
  scheduler_.advance(29);
  EXPECT_EQ(last(say("ctlC", pinOf("ctlC"))), "pair:fail=pin-locked");
  scheduler_.advance(1);
  for (int i = 0; i < 5; ++i) say("ctlB", "pair:pin=000000x,dev");
  // Third round: the pause doubles.
  scheduler_.advance(59);
  EXPECT_EQ(last(say("ctlC", pinOf("ctlC"))), "pair:fail=pin-locked");
  scheduler_.advance(1);
  EXPECT_EQ(last(say("ctlC", pinOf("ctlC"))), "pair:ok");
  // Pairing clears the rounds.
  host_.pairing.revokeAccess();
  for (int i = 0; i < 5; ++i) say("ctlB", "pair:pin=000000x,dev");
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
  std::string proof(const std::string& nonce, const std::string& key = kKey) {
    return "pair:password-proof=" + *VexiPasswordProof(kSalt, key, nonce);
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
  EXPECT_EQ(bus_.textsTo("ctlA").back(), "pair:ok");
  host_.pairing.revokeAccess();
  say("ctlA", std::string("pair:pin=wrong horse,") + kDevice);
  scheduler_.runBackground();
  EXPECT_EQ(bus_.textsTo("ctlA").back(), "pair:fail=bad-pin");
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

}  // namespace
}  // namespace kestov
