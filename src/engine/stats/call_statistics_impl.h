// The call statistics over the engine's peer holders and sessions.
#pragma once

#include "engine/core/engine_context.h"
#include "engine/stats/call_statistics.h"

namespace orvan {

class CallStatisticsImpl final : public ICallStatistics {
 public:
  explicit CallStatisticsImpl(IEngineContext& context) : context_(context) {}
  CallStatisticsImpl(const CallStatisticsImpl&) = delete;
  CallStatisticsImpl& operator=(const CallStatisticsImpl&) = delete;

  void requestPeerStats() override;
  void sampleGroupStats() override;
  void onPeerStats(const std::string& peerId, const StreamStats& inbound,
                   const StreamStats& outbound) override;
  StreamStats localStats(const std::string& connectionId) const override;
  StreamStats remoteStats(const std::string& userId,
                          const std::string& connectionId) const override;
  StreamStats downlinkStats(const std::string& connectionId) const override;

 private:
  IEngineContext& context_;
};

}  // namespace orvan
