// The two negotiated data channels of a PeerHolder: creating and recreating
// them, and sending on them.
#include <algorithm>
#include <optional>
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
  auto observer = std::make_shared<DataChannelObserver>(this, bulk, channel.get());
  channel->RegisterObserver(observer.get());
  // Read after registering: a transition before this read has already been
  // reported, one after it will be.
  observer->seedState(channel->state());
  rtc::scoped_refptr<webrtc::DataChannelInterface> oldChannel;
  std::shared_ptr<DataChannelObserver> oldObserver;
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

PeerHolder::ChannelEnd PeerHolder::channelEnd(bool bulk) const {
  std::lock_guard<std::mutex> lock(channelMutex_);
  return bulk ? ChannelEnd{bulkChannel_, bulkObserver_}
              : ChannelEnd{controlChannel_, controlObserver_};
}

int PeerHolder::sendDataChannelMessage(const std::string& text) {
  return sendOn(channelEnd(false), webrtc::DataBuffer(rtc::CopyOnWriteBuffer(text), false), false);
}

int PeerHolder::postDataChannelMessage(const std::string& text) {
  return sendOn(channelEnd(false), webrtc::DataBuffer(rtc::CopyOnWriteBuffer(text), false), true);
}

int PeerHolder::sendDataChannelBinary(const uint8_t* data, size_t size) {
  return sendDataChannelBinary(rtc::CopyOnWriteBuffer(data, size));
}

int PeerHolder::sendDataChannelBinary(rtc::CopyOnWriteBuffer frame) {
  return sendOn(channelEnd(true), webrtc::DataBuffer(std::move(frame), true), true);
}

// Every call on the channel's proxy waits for the signaling thread, so only
// Send itself goes there on the common path, and a bulk send not even that:
// the state and the queue figure come from the observer.
int PeerHolder::sendOn(const ChannelEnd& end, const webrtc::DataBuffer& buffer, bool handOff) {
  if (!end.channel || !end.observer || disposed_.load()) return kPeerSendNotInChannel;
  if (const size_t limit = dataChannelMessageLimit(); buffer.size() > limit) {
    PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel message too large, size=" << buffer.size()
                                  << " limit=" << limit
                                  << (limit < kMaxDataChannelMessageBytes
                                          ? " (the peer's max-message-size), not sent"
                                          : ", not sent");
    return kPeerSendTooLarge;
  }
  const std::optional<webrtc::DataChannelInterface::DataState> known = end.observer->knownState();
  const auto state = known ? *known : end.channel->state();
  if (state != webrtc::DataChannelInterface::kOpen) {
    PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel not open, state="
                                  << internal::DataStateName(state);
    return kPeerSendNotInChannel;
  }
  if (!end.observer->queueAdmits(buffer.size())) {
    // The estimate only decides when to ask: libwebrtc's own figure decides.
    const uint64_t buffered = end.channel->buffered_amount();
    end.observer->resyncQueued(buffered);
    if (!end.observer->queueAdmits(buffer.size())) {
      if (end.observer->noteRefused()) {
        PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel send buffer full, buffered=" << buffered
                                      << " size=" << buffer.size();
      }
      return kPeerSendBufferFull;
    }
  }
  if (webrtc::Thread* thread = handOff ? signalingThread_ : nullptr) {
    // Send waits for the signaling thread and, from there, for the network
    // thread: one message per round trip held a bulk transfer far below what
    // SCTP moves. Handed over instead, in order; counted in the estimate from
    // now, so the check above still holds the sender back.
    end.observer->noteSent(buffer.size());
    if (!end.observer->isBulk()) {
      // Input events come in runs (a drag, the moves queued behind a busy
      // signaling thread): one task sends the run, so the thread wakes once
      // per run, not once per event.
      if (end.observer->outbox().push(buffer)) {
        thread->PostTask([thread, end, peerId = peerId_] { drainOutbox(thread, end, peerId); });
      }
      return kPeerSendOk;
    }
    thread->PostTask([end, buffer, peerId = peerId_] { sendHandedOff(end, buffer, peerId); });
    return kPeerSendOk;
  }
  bool sent = false;
  if (signalingThread_ != nullptr && !end.observer->isBulk()) {
    // After what this thread handed over before: the outbox is sent first,
    // in the same turn of the signaling thread (Send would wait for that
    // thread anyway).
    signalingThread_->BlockingCall([&] {
      while (sendQueued(end, peerId_, /*wholeQueue=*/true)) {
      }
      sent = end.channel->Send(buffer);
    });
  } else {
    sent = end.channel->Send(buffer);
  }
  if (sent) {
    end.observer->noteSent(buffer.size());
    return kPeerSendOk;
  }
  if (end.channel->state() != webrtc::DataChannelInterface::kOpen) return kPeerSendNotInChannel;
  PEER_LOG(LS_WARNING, peerId_) << "]: DataChannel send buffer full, buffered="
                                << end.channel->buffered_amount() << " size=" << buffer.size();
  return kPeerSendBufferFull;
}

void PeerHolder::sendHandedOff(const ChannelEnd& end, const webrtc::DataBuffer& buffer,
                               const std::string& peerId) {
  if (end.channel->Send(buffer)) return;
  // Closed meanwhile: the message goes nowhere, like the queued ones.
  end.observer->resyncQueued(end.channel->buffered_amount());
  if (!end.observer->noteRefused()) return;  // one line per spell
  RTC_LOG(LS_WARNING) << "[" << peerId << "]: DataChannel" << ChannelSuffix(buffer.binary)
                      << " send of " << buffer.size()
                      << " bytes failed, state=" << internal::DataStateName(end.channel->state());
}

bool PeerHolder::sendQueued(const ChannelEnd& end, const std::string& peerId, bool wholeQueue) {
  SendOutbox<webrtc::DataBuffer>& outbox = end.observer->outbox();
  const auto batch = wholeQueue ? outbox.takeAll() : outbox.take();
  for (const webrtc::DataBuffer& buffer : batch) sendHandedOff(end, buffer, peerId);
  return !batch.empty();
}

void PeerHolder::drainOutbox(webrtc::Thread* thread, const ChannelEnd& end,
                             const std::string& peerId) {
  while (sendQueued(end, peerId, /*wholeQueue=*/false)) {
  }
  if (end.observer->outbox().endPass()) {
    thread->PostTask([thread, end, peerId] { drainOutbox(thread, end, peerId); });
  }
}

size_t PeerHolder::dataChannelMessageLimit() const {
  const size_t announced = peerMaxMessageBytes_.load();
  return announced == 0 ? kMaxDataChannelMessageBytes
                        : std::min(announced, kMaxDataChannelMessageBytes);
}

bool PeerHolder::isDataChannelOpen() const {
  if (disposed_.load()) return false;
  const ChannelEnd end = channelEnd(false);
  if (!end.channel || !end.observer) return false;
  const std::optional<webrtc::DataChannelInterface::DataState> known = end.observer->knownState();
  return (known ? *known : end.channel->state()) == webrtc::DataChannelInterface::kOpen;
}

}  // namespace orvan
