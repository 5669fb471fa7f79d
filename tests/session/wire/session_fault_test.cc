// Faults a remote session meets in the field, injected into a real one: host
// and controller are kestovvexi processes on two Xvfb servers with a real
// orvan-signal, all inside a network namespace of the test's own (so that a
// packet filter or a killed server touches nothing else, and these tests run
// side by side). The signaling server holds a vanished member's seat for its
// default 30 s, as deployed.
//
// After each fault the session either comes back by itself, or both sides end
// it cleanly (the controller leaves with its notice; the host takes the
// access back, stops sharing and its statistics line, and stays in its
// channel) and a new controller pairs. Either way a controller then shows
// what the host's screen shows now, within seconds.
//
// Label session_faults; they need root (for the namespace) and nftables.
// gtest before Xlib: Xlib's macros (None) clash with gtest's names.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "session/wire/session_harness.h"
#include "support/network_namespace.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

namespace kestov::test {
namespace {

using orvan::test::Rgb;

constexpr int kStartMs = 90000;
// A controller that pairs shows the host's screen within this.
constexpr int kSeesHostMs = 20000;
// Media that does not come back within 15 s is given up; the engine notices a
// broken peer connection within a few seconds of the fault.
constexpr int kSettleAfterMediaFaultMs = 40000;
// Once the signaling server is back, both sides' signaling clients reach it
// within their 10 s retry; the session key and the picture follow.
constexpr int kSettleAfterSignalingFaultMs = 60000;
// A vanished controller's seat is held 30 s by the signaling server.
constexpr int kSeatHeldMs = 30000;
// A host whose display went away ends within this.
constexpr int kHostEndsMs = 30000;
// Past libwebrtc's 10 s for a pruned pair that never answered and 30 s for
// one that did.
constexpr int kSessionSettledS = 35;
constexpr char kControllerEnded[] = "[提示] 连接已断开";
constexpr char kHostRevoked[] = "[host] 控制端已断开,已撤销授权并停止采集";
constexpr char kHostStatisticsLine[] = "[host][上行]";
constexpr char kHostEndedAtOnce[] = "[app] 进程意外退出(显示已断开?),立即结束";
constexpr char kCaptureStopped[] = "[ScreenCaptureManager] Screen capture stopped";

class SessionFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
    std::string whyNot;
    if (!orvan::test::EnterOwnNetworkNamespace(&whyNot)) GTEST_SKIP() << whyNot;
    SessionHarnessOptions options;
    options.signal.idleTimeoutSeconds = -1;  // the server's own default: 30 s
    session_ = std::make_unique<SessionHarness>(options);
    std::string error;
    ASSERT_TRUE(session_->startHost(&error)) << error;
    ASSERT_TRUE(session_->startController(&error)) << error;
    ASSERT_TRUE(session_->waitForPairOk(kStartMs)) << session_->controllerLog();
    ASSERT_TRUE(controllerSeesHost(kStartMs)) << session_->controllerLog();
  }

  void TearDown() override {
    if (!HasFailure() || !session_) return;
    // The host copies its standard error to its log files first: its last
    // lines may still be on the way.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::cerr << "==== host\n" << session_->hostLog();
    std::cerr << "==== signaling server\n" << session_->signalServer().logText();
    for (int start = 1; start <= session_->controllerStarts(); ++start) {
      std::cerr << "==== controller " << start << "\n" << session_->controllerLog(start);
    }
  }

  // Something on the host's screen that it never showed before (a square
  // that walks a 4 x 3 grid and changes colour each round): a picture that
  // matches it afterwards is not a stale one.
  void changeHostScreen() {
    auto& display = session_->hostDisplay();
    if (marker_ == 0) marker_ = display.createWindowAt(320, 180, 640, 360, {20, 20, 20}, true);
    const Rgb colours[] = {{230, 40, 40}, {40, 200, 60}, {40, 80, 230}, {240, 220, 30}};
    const int n = changes_++;
    display.fillRect(marker_, 0, 0, 640, 360, {20, 20, 20});
    display.fillRect(marker_, (n % 4) * 160, (n / 4 % 3) * 120, 160, 120, colours[n / 12 % 4]);
    XSync(display.display(), False);
  }

  bool controllerSeesHost(int timeoutMs) {
    changeHostScreen();
    double bestDb = 0;
    const bool seen = session_->waitForSamePicture(MonotonicMs() + timeoutMs, &bestDb).has_value();
    if (!seen) std::cerr << "controller picture: best " << bestDb << " dB\n";
    return seen;
  }

  // The host's log from `offset` (a length of it taken earlier) on.
  std::string hostLogSince(size_t offset) const {
    const std::string log = session_->hostLog();
    return offset < log.size() ? log.substr(offset) : std::string();
  }

  // After the fault ended: the controller shows the host again by itself, or
  // it ended its session with the notice; then the host must have let it go
  // and a new controller must pair and see the host.
  void expectRecoveredOrEndedCleanly(size_t hostLogAtFault, int settleMs) {
    const double deadline = MonotonicMs() + settleMs;
    bool recovered = false;
    while (!recovered && MonotonicMs() < deadline &&
           session_->controllerLog().find(kControllerEnded) == std::string::npos) {
      recovered = controllerSeesHost(3000);
    }
    if (recovered) {
      std::cerr << "the session recovered by itself\n";
      return;
    }
    ASSERT_NE(session_->controllerLog().find(kControllerEnded), std::string::npos)
        << "neither recovered nor ended within " << settleMs << " ms";
    expectHostLetItsControllerGo(hostLogAtFault);
    // A new controller (a person reconnecting) pairs and sees the host.
    session_->stopController();
    std::string error;
    ASSERT_TRUE(session_->startController(&error)) << error;
    ASSERT_TRUE(session_->waitForPairOk(kSeesHostMs)) << session_->controllerLog();
    EXPECT_TRUE(controllerSeesHost(kSeesHostMs));
  }

  // The host took the access back, stopped capturing and its statistics
  // line, and is still in its channel.
  void expectHostLetItsControllerGo(size_t hostLogAtFault) {
    ASSERT_TRUE(orvan::test::WaitUntil(
        [&] {
          auto state = session_->hostState();
          const std::string since = hostLogSince(hostLogAtFault);
          return state && !state->value("controlled", true) && state->value("online", false) &&
                 since.find(kHostRevoked) != std::string::npos && since.find(kCaptureStopped) != std::string::npos;
        },
        std::chrono::milliseconds(kSettleAfterMediaFaultMs)))
        << "the host still counts a controller or shares its screen, or is out of its channel";
    const size_t revoked = hostLogSince(hostLogAtFault).rfind(kHostRevoked);
    // The statistics line is due every 15 s while it shares.
    std::this_thread::sleep_for(std::chrono::seconds(16));
    EXPECT_EQ(hostLogSince(hostLogAtFault + revoked).find(kHostStatisticsLine), std::string::npos)
        << "the host still logs its uplink statistics";
  }

  std::unique_ptr<SessionHarness> session_;
  Window marker_ = 0;
  int changes_ = 0;
};

// Down for longer than the 30 s both sides' signaling clients have to reach
// it again: a session already in its room keeps trying, so both sides come
// back by themselves once the server is back, and the paired controller is
// taken back on its session key.
TEST_F(SessionFaultTest, SignalingServerDownThirtySecondsThenBack) {
  const size_t hostLogAtFault = session_->hostLog().size();
  const size_t controllerLogAtFault = session_->controllerLog().size();
  auto& server = session_->signalServer();
  ::kill(server.pid(), SIGKILL);
  std::this_thread::sleep_for(std::chrono::seconds(32));
  ASSERT_TRUE(server.restart()) << server.startError();
  expectRecoveredOrEndedCleanly(hostLogAtFault, kSettleAfterSignalingFaultMs);
  EXPECT_EQ(session_->controllerStarts(), 1) << "the session ended instead of coming back";
  // The host never held on to the controller that went away with the server.
  EXPECT_EQ(session_->controllerLog().find("pair:busy"), std::string::npos);
  // The paired controller proved its session key: no PIN was asked for again.
  EXPECT_EQ(session_->controllerLog().find("<- controlled : pair:required", controllerLogAtFault), std::string::npos)
      << session_->controllerLog().substr(controllerLogAtFault);
}

TEST_F(SessionFaultTest, HostFrozenTwentySeconds) {
  const size_t hostLogAtFault = session_->hostLog().size();
  ASSERT_EQ(::kill(session_->hostPid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ASSERT_EQ(::kill(session_->hostPid(), SIGCONT), 0);
  expectRecoveredOrEndedCleanly(hostLogAtFault, kSettleAfterMediaFaultMs);
}

TEST_F(SessionFaultTest, ControllerFrozenTwentySeconds) {
  const size_t hostLogAtFault = session_->hostLog().size();
  ASSERT_EQ(::kill(session_->controllerPid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ASSERT_EQ(::kill(session_->controllerPid(), SIGCONT), 0);
  expectRecoveredOrEndedCleanly(hostLogAtFault, kSettleAfterMediaFaultMs);
}

// UDP lost, and with it the TCP candidates a peer connection falls back to on
// loopback (which would carry the media on and hide the loss): only the
// signaling server stays reachable.
TEST_F(SessionFaultTest, UdpAndItsTcpFallbackLostTwentySeconds) {
  const size_t hostLogAtFault = session_->hostLog().size();
  std::string error;
  ASSERT_TRUE(orvan::test::BlockUdp(&error)) << error;
  ASSERT_TRUE(orvan::test::BlockTcpExceptPort(session_->signalServer().port(), &error)) << error;
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ASSERT_TRUE(orvan::test::UnblockAll(&error)) << error;
  expectRecoveredOrEndedCleanly(hostLogAtFault, kSettleAfterMediaFaultMs);
}

// UDP alone lost, TCP open (a network that lets only TCP through): the
// peer connection carries on over its TCP candidates, or comes back once UDP
// does; either way the session goes on and nobody is told it ended. The loss
// comes once the session is past its first 30 s: by then ICE has let go of
// every candidate pair it is not using, unless it keeps them on purpose.
TEST_F(SessionFaultTest, UdpLostTwentySecondsWithTcpOpenKeepsTheSession) {
  std::this_thread::sleep_for(std::chrono::seconds(kSessionSettledS));
  std::string error;
  ASSERT_TRUE(orvan::test::BlockUdp(&error)) << error;
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ASSERT_TRUE(orvan::test::UnblockAll(&error)) << error;
  EXPECT_TRUE(controllerSeesHost(kSeesHostMs));
  EXPECT_EQ(session_->controllerLog().find(kControllerEnded), std::string::npos);
  EXPECT_EQ(session_->controllerStarts(), 1);
}

// A short loss is ridden out: the session goes on, nobody is told it ended.
TEST_F(SessionFaultTest, MediaPathLostEightSecondsKeepsTheSession) {
  std::string error;
  ASSERT_TRUE(orvan::test::BlockUdp(&error)) << error;
  ASSERT_TRUE(orvan::test::BlockTcpExceptPort(session_->signalServer().port(), &error)) << error;
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_TRUE(orvan::test::UnblockAll(&error)) << error;
  EXPECT_TRUE(controllerSeesHost(kSeesHostMs));
  EXPECT_EQ(session_->controllerLog().find(kControllerEnded), std::string::npos);
  EXPECT_EQ(session_->controllerStarts(), 1);
}

TEST_F(SessionFaultTest, ControllerQuitAndReopenedGetsInAtOnce) {
  session_->stopController();
  std::string error;
  ASSERT_TRUE(session_->startController(&error)) << error;
  ASSERT_TRUE(session_->waitForPairOk(kSeesHostMs)) << session_->controllerLog();
  EXPECT_TRUE(controllerSeesHost(kSeesHostMs));
  EXPECT_EQ(session_->controllerLog().find("房间已满"), std::string::npos) << "the quit controller kept its seat";
}

TEST_F(SessionFaultTest, ControllerKilledAndReopenedGetsInOnceItsSeatIsFree) {
  session_->killController();
  std::string error;
  ASSERT_TRUE(session_->startController(&error)) << error;
  ASSERT_TRUE(session_->waitForPairOk(kSeatHeldMs + kSeesHostMs)) << session_->controllerLog();
  EXPECT_TRUE(controllerSeesHost(kSeesHostMs));
  EXPECT_NE(session_->controllerLog().find("房间已满"), std::string::npos) << "the seat was not held";
  EXPECT_EQ(session_->controllerLog().find("[提示] 这台设备正在被另一台设备远程控制"), std::string::npos);
}

// The host's X server ends while it shares, with every watcher of the
// session running (capture, cursor, clipboard, focus, input sources, dock):
// the host's toolkit ends the process when its own connection breaks, and it
// ends with a status, not by a signal as its exit handlers raced the threads
// still at work on their dead connections. The controller lives on.
TEST_F(SessionFaultTest, HostDisplayGoneEndsTheHostWithoutACrash) {
  const pid_t host = session_->hostPid();
  session_->hostDisplay().stopServer();
  int status = 0;
  pid_t ended = 0;
  const double deadline = MonotonicMs() + kHostEndsMs;
  while ((ended = ::waitpid(host, &status, WNOHANG)) == 0 && MonotonicMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ended, host) << "the host still runs without its display";
  EXPECT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_NE(session_->hostLog().find(kHostEndedAtOnce), std::string::npos) << "the host did not say why it ended";
  EXPECT_EQ(::kill(session_->controllerPid(), 0), 0) << "the controller ended too";
}

}  // namespace
}  // namespace kestov::test
