// The two negotiated data channels of a PeerHolder: creating and recreating
// them, and sending on them.
#include <utility>

#include "engine/peers/peer_observers.h"

namespace orvan {
namespace {

constexpr int kControlChannelId = 0;
constexpr int kBulkChannelId = 1;

const char* ChannelSuffix(bool bulk) { return bulk ? "(bulk)" : ""; }

webrtc::DataChannelInit ChannelInit(bool bulk) {
  webrtc::DataChannelInit init;
  init.ordered = true;
  init.reliable = false;
  init.protocol.clear();
  init.negotiated = true;
  init.id = bulk ? kBulkChannelId : kControlChannelId;
  init.priority = bulk ? webrtc::Priority::kLow : webrtc::Priority::kHigh;
  return init;
}

}  // namespace

void PeerHolder::createDataChannel(bool bulk) {
  auto pc = peerConnection();
  if (!pc) return;
  const webrtc::DataChannelInit init = ChannelInit(bulk);
  auto created =
      pc->CreateDataChannelOrError(bulk ? kBulkChannelLabel : kControlChannelLabel, &init);
  if (!created.ok()) {
    PEER_LOG(LS_WARNING, peerId_) << "]: Failed to create " << (bulk ? "bulk " : "")
                                  << "DataChannel: " << created.error().message();
    return;
  }
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel = created.MoveValue();
  auto observer = std::make_unique<DataChannelObserver>(this, bulk);
  channel->RegisterObserver(observer.get());
  rtc::scoped_refptr<webrtc::DataChannelInterface> oldChannel;
  std::unique_ptr<DataChannelObserver> oldObserver;
  bool published = false;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    // dispose sets the flag before it collects the channels under this
    // lock: a channel published after that would never be unregistered.
    if (!disposed_.load()) {
      auto& slot = bulk ? bulkChannel_ : controlChannel_;
      auto& observerSlot = bulk ? bulkObserver_ : controlObserver_;
      oldChannel = std::exchange(slot, channel);
      oldObserver = std::exchange(observerSlot, std::move(observer));
      published = true;
    }
  }
  if (!published) {
    channel->UnregisterObserver();
    PEER_LOG(LS_INFO, peerId_) << "]: DataChannel" << ChannelSuffix(bulk)
                               << " dropped: holder disposed";
    return;
  }
  if (oldChannel) oldChannel->UnregisterObserver();
  PEER_LOG(LS_INFO, peerId_) << "]: DataChannel" << ChannelSuffix(bulk) << " created";
  oldObserver.reset();
  oldChannel = nullptr;
}

void PeerHolder::recreateClosedDataChannels() {
  if (disposed_.load() || !peerConnection()) return;
  for (bool bulk : {false, true}) {
    auto channel = channelRef(bulk);
    if (channel && channel->state() != webrtc::DataChannelInterface::kClosed) continue;
    PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel" << ChannelSuffix(bulk)
                                  << " is closed after renegotiation, recreating";
    createDataChannel(bulk);
  }
}

rtc::scoped_refptr<webrtc::DataChannelInterface> PeerHolder::channelRef(bool bulk) const {
  std::lock_guard<std::mutex> lock(channelMutex_);
  return bulk ? bulkChannel_ : controlChannel_;
}

int PeerHolder::sendDataChannelMessage(const std::string& text) {
  return sendDataChannelBuffer(channelRef(false),
                               webrtc::DataBuffer(rtc::CopyOnWriteBuffer(text), false));
}

int PeerHolder::sendDataChannelBinary(const uint8_t* data, size_t size) {
  return sendDataChannelBuffer(channelRef(true),
                               webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data, size), true));
}

int PeerHolder::sendDataChannelBuffer(
    const rtc::scoped_refptr<webrtc::DataChannelInterface>& channel,
    const webrtc::DataBuffer& buffer) {
  if (!channel || disposed_.load()) return kPeerSendNotInChannel;
  if (buffer.size() > kMaxDataChannelMessageBytes) {
    PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel message too large, size=" << buffer.size()
                                  << " limit=" << kMaxDataChannelMessageBytes;
    return kPeerSendTooLarge;
  }
  const auto state = channel->state();
  if (state != webrtc::DataChannelInterface::kOpen) {
    PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel not open, state="
                                  << internal::DataStateName(state);
    return kPeerSendNotInChannel;
  }
  if (channel->Send(buffer)) return kPeerSendOk;
  if (channel->state() != webrtc::DataChannelInterface::kOpen) return kPeerSendNotInChannel;
  PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel send buffer full, buffered="
                                << channel->buffered_amount() << " size=" << buffer.size();
  return kPeerSendBufferFull;
}

bool PeerHolder::isDataChannelOpen() const {
  if (disposed_.load()) return false;
  auto channel = channelRef(false);
  return channel && channel->state() == webrtc::DataChannelInterface::kOpen;
}

}  // namespace orvan
