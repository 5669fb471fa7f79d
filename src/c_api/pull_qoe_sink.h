// Where the pull sessions' quality records go: one small sink, which drops
// them until the telemetry pipeline is part of the build and installs its own.
#pragma once

#include <memory>
#include <string>

#include "orvan/streaming_types.h"

namespace orvan::capi {

// Called on the session's player and sampler threads; must not block.
class IPullQoeSink {
 public:
  virtual ~IPullQoeSink() = default;
  virtual void onState(int state, bool vod) {}
  virtual void onError(int code, const std::string& message) {}
  virtual void onSample(const StreamingStats& stats, bool vod) {}
};

// The installed sink (a dropping one by default).
IPullQoeSink& PullQoeSink();
void InstallPullQoeSink(std::shared_ptr<IPullQoeSink> sink);

}  // namespace orvan::capi
