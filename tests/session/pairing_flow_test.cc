// Controllers and a host pairing through their dispatchers, as in a channel.
#include <gtest/gtest.h>

#include <algorithm>

#include "pairing_rig.h"

namespace kestov {
namespace {

using namespace testing;

constexpr char kDeviceA[] = "aaaaaaaaaaaa0000000000000000000a";
constexpr char kDeviceB[] = "bbbbbbbbbbbb0000000000000000000b";

class PairingFlowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& pin : host_.pins) EXPECT_FALSE(bus_.logMentions(pin)) << "PIN in the log";
    EXPECT_FALSE(bus_.logMentions(kPassword));
  }
  std::unique_ptr<ControllerSide> controller(const std::string& user, const std::string& device,
                                             const std::string& pairKey = {}) {
    return std::make_unique<ControllerSide>(bus_, scheduler_, keys_, user, device, pairKey);
  }
  void settle() {
    for (int i = 0; i < 10; ++i) {
      bus_.pump();
      scheduler_.runBackground();
    }
  }

  Bus bus_;
  FakeScheduler scheduler_;
  MemoryPasswordStore hostStore_;
  MemoryPasswordStore keys_;
  HostSide host_{bus_, scheduler_, hostStore_};
};

TEST_F(PairingFlowTest, PinPairingAndASecondControllerIsBusy) {
  auto a = controller("ctlA", kDeviceA);
  // A typo first, then the PIN the person reads off the host's screen.
  a->pinSource = [&](size_t n) -> std::optional<std::string> {
    return n == 1 ? std::string("000000x") : host_.pairing.pendingPin();
  };
  a->pairing.onHostJoined();
  settle();
  EXPECT_EQ(a->pinPrompts.size(), 2u);
  EXPECT_EQ(a->pinPrompts[1], "验证码不对,请重新输入");
  EXPECT_TRUE(a->pairing.paired());
  EXPECT_EQ(a->pairedCount, 1);
  EXPECT_EQ(host_.grants, std::vector<std::string>{"ctlA"});
  EXPECT_EQ(scheduler_.pendingDelayed(), 0u);  // the hello retry stopped

  auto b = controller("ctlB", kDeviceB);
  b->pairing.onHostJoined();
  settle();
  EXPECT_FALSE(b->pairing.paired());
  EXPECT_EQ(b->alerts, std::vector<std::string>{"设备正被其他控制端使用"});
  EXPECT_TRUE(b->left);
}

TEST_F(PairingFlowTest, HostThatLeavesAndComesBackIsGreetedAgain) {
  auto a = controller("ctlA", kDeviceA);
  a->pinSource = [&](size_t) -> std::optional<std::string> { return host_.pairing.pendingPin(); };
  a->pairing.onHostJoined();
  settle();
  ASSERT_TRUE(a->pairing.paired());
  // The host restarts: it leaves the channel and joins again.
  a->pairing.onHostLeft();
  host_.pairing.revokeAccess();
  EXPECT_FALSE(a->pairing.paired());
  a->pairing.onHostJoined();
  settle();
  EXPECT_TRUE(a->pairing.paired());
  EXPECT_EQ(host_.grants, (std::vector<std::string>{"ctlA", "ctlA"}));
}


// A reconnect of either side ends the grant (the session controller tells the
// host's pairing so, and greets the host again on the controller): the paired
// controller has it back with its session key, without a prompt, and a member
// that took its user id meanwhile is asked for the PIN.
TEST_F(PairingFlowTest, PairedControllerResumesSilentlyAfterEitherSideReconnects) {
  auto a = controller("ctlA", kDeviceA);
  a->pinSource = [&](size_t) -> std::optional<std::string> { return host_.pairing.pendingPin(); };
  a->pairing.onHostJoined();
  settle();
  ASSERT_TRUE(a->pairing.paired());
  // Both see each other arrive again, as the signaling server's READY says.
  auto arriveAgain = [&](ControllerSide& c) {
    if (host_.pairing.peerArrived(c.user_)) host_.channel.sendTo(c.user_, "pair:restart");
    c.pairing.onHostJoined();
    settle();
  };
  const struct {
    const char* name;
    bool hostReconnected;
  } cases[] = {{"host reconnected", true}, {"controller reconnected", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hostReconnected) host_.pairing.connectionEnded();
    arriveAgain(*a);
    EXPECT_TRUE(a->pairing.paired());
    EXPECT_EQ(host_.pairing.authorizedPeer(), "ctlA");
  }
  EXPECT_EQ(a->pinPrompts.size(), 1u);
  EXPECT_EQ(a->pairedCount, 3);
  EXPECT_EQ(host_.grants.size(), 3u);

  // Someone joins under ctlA's user id (its connection is replaced): it has
  // no key, so it is asked for the PIN it cannot read.
  auto impostor = controller("ctlA", kDeviceA);
  host_.pairing.connectionEnded();
  arriveAgain(*impostor);
  EXPECT_FALSE(impostor->pairing.paired());
  EXPECT_EQ(impostor->pinPrompts.size(), 1u);
  EXPECT_EQ(host_.pairing.authorizedPeer(), "");
  EXPECT_EQ(host_.grants.size(), 3u);
}

TEST_F(PairingFlowTest, HelloIsRetriedFiveTimesAtMost) {
  auto a = controller("ctlA", kDeviceA);
  bus_.members.erase(kHostUser);  // the host does not answer
  a->pairing.onHostJoined();
  scheduler_.advance(60);
  EXPECT_EQ(bus_.textsTo(kHostUser, "ctlA").size(), 5u);
}

// A busy host answers the first hello after the retry went out: it answers
// both, and the controller must take the second answer as the stale twin it
// is, not as a new request for credentials.
TEST_F(PairingFlowTest, HostThatAnswersAHelloAndItsRetryIsAnsweredOnce) {
  struct Case {
    const char* name;
    bool rememberedPassword;
  };
  for (const Case& c : {Case{"pin", false}, Case{"remembered password", true}}) {
    SCOPED_TRACE(c.name);
    Bus bus;
    FakeScheduler scheduler;
    MemoryPasswordStore hostStore, keys;
    HostSide host(bus, scheduler, hostStore);
    if (c.rememberedPassword) {
      hostStore.hostKey = PasswordKey{kSalt, kKey};
      keys.remembered[kHostChannel] = PasswordKey{kSalt, kKey};
    }
    ControllerSide a(bus, scheduler, keys, "ctlA", kDeviceA);
    a.pinSource = [&](size_t) -> std::optional<std::string> { return host.pairing.pendingPin(); };
    a.pairing.onHostJoined();
    scheduler.advance(3.5);  // nothing answered yet: the hello goes again
    ASSERT_EQ(bus.textsTo(kHostUser, "ctlA").size(), 2u);
    for (int i = 0; i < 10; ++i) {
      bus.pump();
      scheduler.runBackground();
    }
    EXPECT_TRUE(a.pairing.paired());
    EXPECT_FALSE(a.left);
    EXPECT_EQ(a.pinPrompts.size(), c.rememberedPassword ? 0u : 1u);
    EXPECT_TRUE(a.passwordPrompts.empty());
    EXPECT_EQ(host.grants, std::vector<std::string>{"ctlA"});
    EXPECT_TRUE(host.revocations.empty());
    EXPECT_EQ(keys.remembered.count(kHostChannel), c.rememberedPassword ? 1u : 0u);
  }
}

TEST_F(PairingFlowTest, ThreeWrongPromptsEndTheJoin) {
  auto a = controller("ctlA", kDeviceA);
  for (int i = 0; i < 3; ++i) a->pinAnswers.push_back(std::string("999999x"));
  a->pairing.onHostJoined();
  settle();
  EXPECT_EQ(a->pinPrompts.size(), 3u);
  EXPECT_EQ(a->alerts, std::vector<std::string>{"配对失败"});
  EXPECT_TRUE(a->left);
}

TEST_F(PairingFlowTest, PasswordDialogThenRememberedKeyOnTheNextJoin) {
  hostStore_.hostKey = PasswordKey{kSalt, kKey};
  auto a = controller("ctlA", kDeviceA);
  a->passwordAnswers.push_back({true, false, true, kPassword});
  a->pairing.onHostJoined();
  settle();
  ASSERT_TRUE(a->pairing.paired());
  EXPECT_EQ(a->passwordPrompts.size(), 1u);
  ASSERT_EQ(keys_.remembered.count(kHostChannel), 1u);
  EXPECT_EQ(keys_.remembered[kHostChannel].key, kKey);  // the key, never the password

  host_.pairing.revokeAccess();
  a->leaveChannel();
  auto again = controller("ctlA2", kDeviceA);
  again->pairing.onHostJoined();
  settle();
  EXPECT_TRUE(again->pairing.paired());
  EXPECT_TRUE(again->passwordPrompts.empty());
}

TEST_F(PairingFlowTest, WrongRememberedKeyIsForgottenAndTheDialogSaysWhy) {
  hostStore_.hostKey = PasswordKey{kSalt, kKey};
  keys_.remembered[kHostChannel] = PasswordKey{kSalt, std::string(64, 'c')};
  auto a = controller("ctlA", kDeviceA);
  a->passwordAnswers.push_back({true, false, false, kPassword});
  a->pairing.onHostJoined();
  settle();
  EXPECT_EQ(a->passwordPrompts, std::vector<std::string>{"密码不正确,请重新输入。"});
  EXPECT_TRUE(a->pairing.paired());
  EXPECT_EQ(keys_.remembered.count(kHostChannel), 0u);  // "记住密码" was off
}

TEST_F(PairingFlowTest, SameAccountPairsWithoutPromptsAndTakesOver) {
  host_.pairing.setAccountPairKey(kPairKey);
  auto a = controller("ctlA", kDeviceA, kPairKey);
  a->pairing.onHostJoined();
  settle();
  ASSERT_TRUE(a->pairing.paired());
  EXPECT_TRUE(a->pinPrompts.empty());

  auto b = controller("ctlB", kDeviceB, kPairKey);
  b->pairing.onHostJoined();
  settle();
  EXPECT_TRUE(b->pairing.paired());
  EXPECT_EQ(a->ended, std::vector<std::string>{"控制已被接管"});
  EXPECT_EQ(host_.pairing.authorizedPeer(), "ctlB");
}

TEST_F(PairingFlowTest, OtherAccountFallsBackToThePin) {
  host_.pairing.setAccountPairKey(kPairKey);
  auto a = controller("ctlA", kDeviceA, "another-account");
  a->pinAnswers.push_back(std::nullopt);  // the person cancels
  a->pairing.onHostJoined();
  settle();
  EXPECT_EQ(a->pinPrompts.size(), 1u);
  EXPECT_TRUE(a->left);
  EXPECT_TRUE(host_.grants.empty());
}

// A files-only join asks for files by account alone: the same account is
// granted files only, and every other answer ends the join with what it means.
TEST_F(PairingFlowTest, FilesOnlyJoinPairsByAccountOrEndsWithTheRefusal) {
  const struct {
    const char* name;
    std::string hostKey;
    std::string controllerKey;
    std::string refusal;  // empty: granted
  } cases[] = {
      {"same account", kPairKey, kPairKey, ""},
      {"another account", kPairKey, "another-account", "对方拒绝了传文件:它登录的不是同一个账号"},
      {"host without an account", "", kPairKey, "对方拒绝了传文件:它登录的不是同一个账号"},
      {"no account key here", kPairKey, "", "没有取到账号凭据,不能传文件。请确认已登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    MemoryPasswordStore hostStore;
    hostStore.hostKey = PasswordKey{kSalt, kKey};  // a password would be asked of a full join
    HostSide host(bus, scheduler_, hostStore);
    host.pairing.setAccountPairKey(c.hostKey);
    ControllerSide a(bus, scheduler_, keys_, "ctlA", kDeviceA, c.controllerKey, true);
    a.pairing.onHostJoined();
    for (int i = 0; i < 5; ++i) {
      bus.pump();
      scheduler_.advance(3);
    }
    const std::vector<std::string> sent = bus.textsTo(kHostUser, "ctlA");
    if (c.controllerKey.empty()) {
      EXPECT_TRUE(sent.empty()) << "nothing to ask for without the key";
    } else {
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.front(), std::string("pair:hello=") + kDeviceA + ",acct,files");
    }
    EXPECT_TRUE(a.pinPrompts.empty());
    EXPECT_TRUE(a.passwordPrompts.empty());
    EXPECT_EQ(std::count(a.statuses.begin(), a.statuses.end(), "已授权"), 0);
    if (c.refusal.empty()) {
      EXPECT_EQ(a.pairedCount, 1);
      EXPECT_EQ(host.pairing.authorizedPeer(), "ctlA");
      EXPECT_TRUE(host.pairing.authorizedFilesOnly());
      EXPECT_TRUE(a.refusals.empty());
    } else {
      EXPECT_EQ(a.pairedCount, 0);
      EXPECT_TRUE(host.grants.empty());
      EXPECT_EQ(a.refusals, std::vector<std::string>{c.refusal});
    }
  }
}

}  // namespace
}  // namespace kestov
