#include "c_api/pull_qoe_sink.h"

#include <atomic>

namespace orvan::capi {
namespace {
IPullQoeSink gDropping;
std::shared_ptr<IPullQoeSink> gInstalled;  // kept alive once installed
std::atomic<IPullQoeSink*> gCurrent{&gDropping};
}  // namespace

IPullQoeSink& PullQoeSink() { return *gCurrent.load(); }

void InstallPullQoeSink(std::shared_ptr<IPullQoeSink> sink) {
  if (!sink) return;
  gCurrent.store(sink.get());
  gInstalled = std::move(sink);
}

}  // namespace orvan::capi
