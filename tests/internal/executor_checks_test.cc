// ORVAN_DCHECK_RUN_ON with a plain executor.
#include "internal/executor_checks.h"

#include <future>

#include <gtest/gtest.h>

namespace orvan::internal {
namespace {

TEST(ExecutorChecksDeathTest, OffTheExecutorItAbortsNamingExecutorAndPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto executor = Executor::Create("probe_queue");
  ASSERT_NE(executor, nullptr);
  EXPECT_DEATH(ORVAN_DCHECK_RUN_ON(executor),
               "must run on executor 'probe_queue' \\(.*executor_checks_test\\.cc:[0-9]+\\)");
  const std::shared_ptr<Executor> none;
  EXPECT_DEATH(ORVAN_DCHECK_RUN_ON(none), "executor '\\(no executor\\)'");

  std::promise<void> done;
  executor->post([&] {
    ORVAN_DCHECK_RUN_ON(executor);
    ORVAN_DCHECK_RUN_ON(executor.get());
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace
}  // namespace orvan::internal
