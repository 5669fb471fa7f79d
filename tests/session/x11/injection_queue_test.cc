// The host's injection queue: a pointer command with nothing ahead of it is
// played on the caller's thread, anything behind queued work keeps its
// place, and a server that stopped reading never holds up the caller.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/host/x11_input_injector.h"
#include "session/input/injection_queue.h"
#include "support/wait_until.h"
#include "support/xvfb_display.h"
#include "x11/host_event_client.h"

namespace kestov {
namespace {

using orvan::test::WaitUntil;

// Records each command with the thread that played it; typing waits until
// let go, standing in for a long text.
class RecordingInjector : public IInputInjector {
 public:
  struct Played {
    std::string what;
    std::thread::id thread;
  };

  explicit RecordingInjector(bool returnsAtOnce) : returnsAtOnce_(returnsAtOnce) {}

  RectF screenBounds() override { return {0, 0, 100, 100}; }
  std::optional<PointF> pointerPosition() override { return std::nullopt; }
  bool moveTo(PointF p) override { return note("move " + std::to_string(static_cast<int>(p.x))); }
  bool button(int button, bool pressed) override {
    return note("button " + std::to_string(button) + (pressed ? " down" : " up"));
  }
  bool key(uint32_t keysym, bool pressed) override {
    return note("key " + std::to_string(keysym) + (pressed ? " down" : " up"));
  }
  bool typeText(const std::string& utf8) override {
    std::unique_lock<std::mutex> lock(mutex_);
    typing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return letGo_; });
    played_.push_back({"text " + utf8, std::this_thread::get_id()});
    return true;
  }
  bool capsLockOn() override { return false; }
  bool setCapsLock(bool) override { return true; }
  bool pointerCommandsReturnAtOnce() override { return returnsAtOnce_; }

  void waitUntilTyping() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return typing_; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }
  std::vector<Played> played() {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_;
  }

 private:
  bool note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    played_.push_back({what, std::this_thread::get_id()});
    return true;
  }

  const bool returnsAtOnce_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool typing_ = false;
  bool letGo_ = false;
  std::vector<Played> played_;
};

TEST(InjectionQueueTest, PointerCommandsPlayOnTheCallersThreadOnlyWithNothingAheadOfThem) {
  struct Case {
    const char* name;
    bool returnsAtOnce;
    bool callersThread;  // where an idle queue plays a click
  };
  const Case cases[] = {
      {"injector that will not wait", true, true},
      {"injector that might wait", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<RecordingInjector>(c.returnsAtOnce);
    RecordingInjector* injector = owned.get();
    InjectionQueue queue(std::move(owned));
    const std::thread::id here = std::this_thread::get_id();

    queue.moveTo({10, 10});
    queue.button(1, true);
    ASSERT_TRUE(WaitUntil([&] { return injector->played().size() == 2; }));
    for (const auto& played : injector->played()) {
      EXPECT_EQ(played.thread == here, c.callersThread) << played.what;
    }

    // Behind a text being typed, a click waits its turn on the queue.
    queue.typeText("a");
    injector->waitUntilTyping();
    queue.moveTo({20, 20});
    queue.button(1, false);
    queue.key(0x62, true);
    injector->letGo();
    ASSERT_TRUE(WaitUntil([&] { return injector->played().size() == 6; }));
    const std::vector<RecordingInjector::Played> played = injector->played();
    const std::vector<std::string> order = {"move 10", "button 1 down", "text a", "move 20", "button 1 up",
                                            "key 98 down"};
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(played[i].what, order[i]);
      if (i >= 2) EXPECT_NE(played[i].thread, here) << played[i].what;
    }

    // Idle again: the next click is played at once where it was given.
    queue.button(3, true);
    ASSERT_TRUE(WaitUntil([&] { return injector->played().size() == 7; }));
    EXPECT_EQ(injector->played().back().thread == here, c.callersThread);
  }
}

TEST(InjectionQueueTest, AStoppedServerNeverHoldsUpTheCaller) {
  orvan::test::XvfbDisplay host(320, 240);
  ASSERT_TRUE(host.ok()) << host.error();
  test::HostEventClient client(host.display(), 0, 0, 320, 240);
  std::string error;
  std::unique_ptr<X11InputInjector> injector = X11InputInjector::Open(host.name(), &error);
  ASSERT_NE(injector, nullptr) << error;
  InjectionQueue queue(std::move(injector));

  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  bool woken = false;
  ASSERT_EQ(kill(host.serverPid(), SIGSTOP), 0);
  std::thread alarm([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; })) {
      woken = true;
      kill(host.serverPid(), SIGCONT);
    }
  });
  // Far more than the socket holds: played in place, a write would block.
  constexpr int kMoves = 40000;
  for (int i = 0; i < kMoves; ++i) queue.moveTo({static_cast<double>(i % 300), static_cast<double>(i % 200)});
  queue.moveTo({123, 45});
  queue.button(1, true);
  queue.button(1, false);
  {
    std::lock_guard<std::mutex> lock(mutex);
    returned = true;
  }
  changed.notify_all();
  alarm.join();
  EXPECT_FALSE(woken) << "the caller waited for the stopped X server";
  ASSERT_EQ(kill(host.serverPid(), SIGCONT), 0);

  // Nothing was lost or reordered: the click lands where the last move went.
  // The server has 40,000 moves to play first, which a busy 2-core machine
  // took over 10 s to get through.
  const int press = client.waitFor(ButtonPress, 1, 0, std::chrono::seconds(60));
  ASSERT_GE(press, 0);
  EXPECT_EQ(client.events()[static_cast<size_t>(press)].x, 123);
  EXPECT_EQ(client.events()[static_cast<size_t>(press)].y, 45);
}

}  // namespace
}  // namespace kestov
