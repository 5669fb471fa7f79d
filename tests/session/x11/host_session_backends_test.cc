// The host's input backends on a real X server: typed text goes through the
// injection queue (capped, off the main thread, dropped on revoke), input
// events played on the SDK's input thread keep their order and never wait
// for a stopped X server, and the local input guard lets a person at the
// host take back what the controller holds down.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_scheduler.h"
#include "orvan/main_queue.h"
#include "session/input/remote_input_handler.h"
#include "session/wiring/host_session_backends.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"
#include "x11/host_event_client.h"
#include "x11/local_keyboard.h"

namespace kestov {
namespace {

using orvan::test::WaitUntil;

constexpr char kPeer[] = "ctl";

class HostSessionBackendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok()) << host_.error();
    setenv("DISPLAY", host_.name().c_str(), 1);
    client_ = std::make_unique<test::HostEventClient>(host_.display(), 0, 0, 320, 240);
    HostSessionBackends::Hooks hooks;
    hooks.authorizedPeer = [] { return std::string(kPeer); };
    backends_ = std::make_unique<HostSessionBackends>(std::move(hooks), scheduler_, nullptr);
  }
  void TearDown() override {
    backends_.reset();
    orvan::MainQueue::runPending();
  }

  void type(const std::string& text) { backends_->onKeyboardMessage(kPeer, "kbd:text=" + text); }
  size_t count(char32_t c) {
    const std::u32string typed = client_->typed();
    return static_cast<size_t>(std::count(typed.begin(), typed.end(), c));
  }
  bool typedEndsWith(const std::u32string& tail) {
    const std::u32string typed = client_->typed();
    return typed.size() >= tail.size() && typed.compare(typed.size() - tail.size(), tail.size(), tail) == 0;
  }

  orvan::test::XvfbDisplay host_{320, 240};
  std::unique_ptr<test::HostEventClient> client_;
  testing::FakeScheduler scheduler_;
  std::unique_ptr<HostSessionBackends> backends_;
};

TEST_F(HostSessionBackendsTest, TypedTextIsCappedTypedOffTheMainThreadAndDroppedOnRevoke) {
  type("ab");
  ASSERT_TRUE(WaitUntil([&] { return typedEndsWith(U"ab"); })) << client_->typed().size();

  // Beyond the cap the whole text is refused, not cut: none of it is typed.
  type(std::string(kMaxTypedTextBytes + 1, 'x'));
  type("c");
  ASSERT_TRUE(WaitUntil([&] { return typedEndsWith(U"abc"); }));
  EXPECT_EQ(count(U'x'), 0u);

  // The host's X server stops answering: the main thread hands the text on
  // and goes on (before, it typed in place and hung until the server woke).
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  bool woken = false;
  ASSERT_EQ(kill(host_.serverPid(), SIGSTOP), 0);
  std::thread alarm([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; })) {
      woken = true;
      kill(host_.serverPid(), SIGCONT);
    }
  });
  type(std::string(kMaxTypedTextBytes, 'q'));
  // Revoked while it types: what is left of the text is dropped.
  backends_->releaseAll("revoke access");
  {
    std::lock_guard<std::mutex> lock(mutex);
    returned = true;
  }
  changed.notify_all();
  alarm.join();
  EXPECT_FALSE(woken) << "the main thread waited for the stopped X server";
  ASSERT_EQ(kill(host_.serverPid(), SIGCONT), 0);

  type("d");
  ASSERT_TRUE(WaitUntil([&] { return typedEndsWith(U"d"); }));
  // At most the character that was under way when the server stopped.
  EXPECT_LE(count(U'q'), 1u);
}

orvan::OrvanRTCInputEventObjc Move(int x, int y) {
  orvan::OrvanRTCInputEventObjc e;
  e.type = 1;
  e.fromUserId = kPeer;
  e.x = static_cast<int16_t>(x);
  e.y = static_cast<int16_t>(y);
  e.refWidth = 320;  // the host's screen: positions map one to one
  e.refHeight = 240;
  return e;
}

orvan::OrvanRTCInputEventObjc Button(int button, bool pressed) {
  orvan::OrvanRTCInputEventObjc e;
  e.type = 2;
  e.fromUserId = kPeer;
  e.button = button;
  e.pressed = pressed;
  return e;
}

orvan::OrvanRTCInputEventObjc Key(uint16_t vk, bool pressed) {
  orvan::OrvanRTCInputEventObjc e;
  e.type = 4;
  e.fromUserId = kPeer;
  e.vkCode = vk;
  e.pressed = pressed;
  return e;
}

TEST_F(HostSessionBackendsTest, InputPlayedOnTheInputThreadKeepsItsOrderAndNeverWaitsForAStoppedServer) {
  // The SDK's input thread stand-in: one thread, events in arrival order.
  auto onInputThread = [&](const std::vector<orvan::OrvanRTCInputEventObjc>& events) {
    std::thread([&] {
      for (const auto& event : events) backends_->onRemoteInput(event);
    }).join();
  };
  onInputThread({Move(40, 30), Button(1, true), Move(80, 60), Button(1, false)});
  const int press = client_->waitFor(ButtonPress, 1);
  const int release = client_->waitFor(ButtonRelease, 1);
  ASSERT_GE(press, 0);
  ASSERT_GT(release, press);
  EXPECT_EQ(client_->events()[static_cast<size_t>(press)].x, 40);
  EXPECT_EQ(client_->events()[static_cast<size_t>(release)].x, 80);
  const size_t seen = client_->events().size();

  // The X server stops reading: the input thread goes on (moves and clicks
  // queue up, Caps Lock is turned without asking the server first), and so
  // does the main thread's release.
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  bool woken = false;
  ASSERT_EQ(kill(host_.serverPid(), SIGSTOP), 0);
  std::thread alarm([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; })) {
      woken = true;
      kill(host_.serverPid(), SIGCONT);
    }
  });
  std::vector<orvan::OrvanRTCInputEventObjc> burst;
  // Far more than the socket holds.
  for (int i = 0; i < 20000; ++i) burst.push_back(Move(i % 300, i % 200));
  burst.push_back(Key(20, true));  // Caps Lock
  burst.push_back(Key(20, false));
  burst.push_back(Move(123, 45));
  burst.push_back(Button(3, true));
  onInputThread(burst);
  backends_->releaseAll("revoke access");
  {
    std::lock_guard<std::mutex> lock(mutex);
    returned = true;
  }
  changed.notify_all();
  alarm.join();
  EXPECT_FALSE(woken) << "input waited for the stopped X server";
  ASSERT_EQ(kill(host_.serverPid(), SIGCONT), 0);

  // Nothing was lost or reordered: the press lands where the last move went,
  // and the release follows it.
  const int pressAfter = client_->waitFor(ButtonPress, 3, seen, std::chrono::seconds(60));
  ASSERT_GE(pressAfter, 0);
  EXPECT_EQ(client_->events()[static_cast<size_t>(pressAfter)].x, 123);
  EXPECT_EQ(client_->events()[static_cast<size_t>(pressAfter)].y, 45);
  EXPECT_GT(client_->waitFor(ButtonRelease, 3, seen), pressAfter);
}

TEST_F(HostSessionBackendsTest, ClipboardTextFromTheInputThreadReachesTheMainThread) {
  std::vector<std::pair<std::string, std::thread::id>> texts;
  HostSessionBackends::Hooks hooks;
  hooks.authorizedPeer = [] { return std::string(kPeer); };
  hooks.clipboardText = [&](const std::string& from, const std::string& text) {
    texts.emplace_back(from + ":" + text, std::this_thread::get_id());
  };
  backends_ = std::make_unique<HostSessionBackends>(std::move(hooks), scheduler_, nullptr);
  orvan::OrvanRTCInputEventObjc clip;
  clip.type = 5;
  clip.fromUserId = kPeer;
  clip.clipboardText = "hello";
  std::thread([&] { backends_->onRemoteInput(clip); }).join();
  EXPECT_TRUE(texts.empty());
  orvan::MainQueue::runPending();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].first, std::string(kPeer) + ":hello");
  EXPECT_EQ(texts[0].second, std::this_thread::get_id());
}

TEST_F(HostSessionBackendsTest, APersonAtTheHostTakesBackWhatTheControllerHolds) {
  backends_->startLocalInputGuard();
  orvan::OrvanRTCInputEventObjc shift;
  shift.type = 4;
  shift.fromUserId = kPeer;
  shift.vkCode = 160;  // left Shift, held
  shift.pressed = true;
  backends_->onRemoteInput(shift);
  ASSERT_GE(client_->waitFor(KeyPress), 0);

  ASSERT_TRUE(test::PressOnLocalKeyboard(host_.display(), XK_z));

  // The guard's release runs on the main thread.
  bool shiftUp = false;
  ASSERT_TRUE(WaitUntil([&] {
    orvan::MainQueue::runPending();
    client_->pump();
    for (const test::SeenEvent& e : client_->events()) {
      shiftUp = shiftUp || (e.type == KeyRelease && e.keysym == XK_Shift_L);
    }
    return shiftUp;
  })) << "the controller's Shift is still held";
}

}  // namespace
}  // namespace kestov
