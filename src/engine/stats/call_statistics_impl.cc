#include "engine/stats/call_statistics_impl.h"

#include "engine/group_session_controller.h"
#include "engine/media/media_router.h"
#include "engine/peers/peer_holder.h"
#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "engine/stats/stream_stats_sum.h"

namespace orvan {
namespace {

bool HasLiveHolder(const std::vector<std::weak_ptr<PeerHolder>>* peers, const std::string& peerId) {
  if (peers == nullptr) return false;
  for (const auto& entry : *peers) {
    const auto holder = entry.lock();
    if (holder && holder->peerId() == peerId && !holder->isDisposed()) return true;
  }
  return false;
}

}  // namespace

void CallStatisticsImpl::requestPeerStats() {
  const auto peers = context_.peerTargets();
  if (!peers) return;
  // Each holder once per refresh, however many sessions are in a channel: a
  // second report moments after the first would give rates over a few
  // milliseconds.
  for (const auto& entry : *peers) {
    if (const auto holder = entry.lock()) holder->requestStats();
  }
}

void CallStatisticsImpl::sampleGroupStats() {
  for (const auto& session : context_.sessions().sessionsSnapshot()) {
    const auto group = session->group();
    if (!group || !session->inChannel()) continue;
    const std::vector<StreamStats> remotes = group->remoteStats();
    StreamStats uplink;
    const bool publishing = group->uplinkStats(uplink);
    session->updateStats([&](ChannelSession::StatsStores& stores) {
      for (const StreamStats& remote : remotes) stores.remotes[remote.userId] = remote;
      if (publishing) stores.uplink = uplink;
    });
  }
}

void CallStatisticsImpl::onPeerStats(const std::string& peerId, const StreamStats& inbound,
                                     const StreamStats& outbound) {
  const auto session = context_.media().oneToOneSession();
  if (!session) return;
  const bool mesh = session->callType() == MESH;
  const auto peers = context_.peerTargets();
  session->updateStats(
      [&](ChannelSession::StatsStores& stores) {
        // A report of a holder disposed meanwhile would bring back the
        // figures its disposal erased (under this same lock), and they would
        // stay frozen: no later report replaces them.
        if (!HasLiveHolder(peers.get(), peerId)) return;
        stores.remotes[peerId] = inbound;
        if (mesh) {
          stores.meshUplinks[peerId] = outbound;
          stores.uplink = sumMeshUplinks(stores.meshUplinks);
        } else {
          stores.uplink = outbound;
        }
      });
}

StreamStats CallStatisticsImpl::localStats(const std::string& connectionId) const {
  const auto session = context_.sessions().sessionFor(connectionId);
  const auto snapshot = session ? session->statsSnapshot() : nullptr;
  return snapshot ? snapshot->uplink : StreamStats{};
}

StreamStats CallStatisticsImpl::remoteStats(const std::string& userId,
                                            const std::string& connectionId) const {
  const auto session = context_.sessions().sessionFor(connectionId);
  const auto snapshot = session ? session->statsSnapshot() : nullptr;
  if (!snapshot) return {};
  const auto it = snapshot->remotes.find(userId);
  return it != snapshot->remotes.end() ? it->second : StreamStats{};
}

StreamStats CallStatisticsImpl::downlinkStats(const std::string& connectionId) const {
  const auto session = context_.sessions().sessionFor(connectionId);
  const auto snapshot = session ? session->statsSnapshot() : nullptr;
  return snapshot ? snapshot->downlink : StreamStats{};
}

}  // namespace orvan
