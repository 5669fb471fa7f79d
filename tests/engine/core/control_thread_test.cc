// The control-thread rule and its assertion in the engine's "engine_ctrl" methods.
#include "engine/core/control_thread.h"

#include <atomic>
#include <future>
#include <thread>

#include "engine/engine_test_doubles.h"
#include "internal/executor_checks.h"

namespace orvan::test {
namespace {

using internal::ControlThread;
using internal::Executor;

template <typename Rule>
bool CurrentOn(const std::shared_ptr<Executor>& executor, const Rule& rule) {
  std::promise<bool> seen;
  executor->post([&] { seen.set_value(rule.isCurrent()); });
  return seen.get_future().get();
}

TEST(ControlThreadTest, OnlyEngineCtrlCountsUnlessAReleaseRuns) {
  internal::AtomicSharedPtr<Executor> slot;
  ControlThread ctrl(slot);
  EXPECT_FALSE(ctrl.isCurrent());  // no executor yet
  EXPECT_FALSE(ctrl.orReleasing().isCurrent());

  const auto executor = Executor::Create("engine_ctrl");
  const auto other = Executor::Create("engine_cb");
  ASSERT_TRUE(executor && other);
  slot.store(executor);
  EXPECT_TRUE(CurrentOn(executor, ctrl));
  EXPECT_TRUE(CurrentOn(executor, ctrl.orReleasing()));
  EXPECT_FALSE(CurrentOn(other, ctrl));
  EXPECT_FALSE(ctrl.isCurrent());

  ctrl.beginRelease();
  EXPECT_TRUE(ctrl.orReleasing().isCurrent());   // the releasing thread
  EXPECT_FALSE(ctrl.isCurrent());                 // but the strict rule stays strict
  EXPECT_FALSE(CurrentOn(other, ctrl.orReleasing()));  // and no other thread
  ctrl.endRelease();
  EXPECT_FALSE(ctrl.orReleasing().isCurrent());
  EXPECT_STREQ(ctrl.name(), "engine_ctrl");
}

using ControlThreadDeathTest = EngineTest;

TEST_F(ControlThreadDeathTest, AControlMethodCalledOffEngineCtrlAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto engine = makeEngine();
  initialize(*engine);
  const auto session = engine->sessions().defaultSession();
  EXPECT_DEATH(engine->serverMessages().onTokenExpired(session),
               "ORVAN_DCHECK_RUN_ON failed: must run on executor 'engine_ctrl' "
               "\\(.*server_messages_impl\\.cc:[0-9]+\\)");
  EXPECT_DEATH(engine->peers().disposeAllPeerHolders(),
               "must run on executor 'engine_ctrl \\(or the releasing thread\\)' "
               "\\(.*peer_coordinator_impl\\.cc:[0-9]+\\)");

  // On "engine_ctrl" the same calls pass the check.
  std::atomic<bool> ran{false};
  engine->postControl([&] {
    engine->peers().disposeAllPeerHolders();
    engine->peers().disarmPeerRecoverDeadline("test");
    ran = true;
  });
  engine->drainCallbackQueue();
  EXPECT_TRUE(ran.load());
  engine->release();
}

}  // namespace
}  // namespace orvan::test
