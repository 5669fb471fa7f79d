#include "plain_data_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/data_channel_interface.h"
#include "rtc/call_codecs.h"
#include "rtc/rtc_stack.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "support/loopback_peers.h"
#include "support/wait_until.h"

namespace orvan::bench {
namespace {

constexpr int kChannelId = 1;
constexpr size_t kPieceBytes = 64 * 1024;
constexpr uint64_t kMaxBufferedBytes = 4 << 20;
constexpr auto kArrivalWait = std::chrono::seconds(120);

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Records when each numbered text arrives and how many binary bytes did.
// Called on the signaling thread.
class Receiver : public webrtc::DataChannelObserver {
 public:
  explicit Receiver(int events) : arrivedUs_(static_cast<size_t>(events), -1) {}

  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    const int64_t now = SteadyMicros();
    if (buffer.binary) {
      lastByteUs_ = now;
      bytes_ += buffer.size();
      return;
    }
    const std::string text(buffer.data.cdata<char>(), buffer.size());
    const size_t seq = std::stoul(text);
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq < arrivedUs_.size()) arrivedUs_[seq] = now;
    ++texts_;
  }

  int texts() const { return texts_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  int64_t lastByteUs() const { return lastByteUs_.load(); }
  std::vector<int64_t> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivedUs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> arrivedUs_;
  std::atomic<int> texts_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int64_t> lastByteUs_{0};
};

// A stack on libwebrtc's own socket server, gathering on loopback only.
std::unique_ptr<internal::RtcStack> BareStack(const std::string& tag) {
  internal::RtcStackOptions options;
  options.networkThreadName = "plain_net_" + tag;
  options.workerThreadName = "plain_work_" + tag;
  options.signalingThreadName = "plain_sig_" + tag;
  options.audioProcessing = internal::RtcStackOptions::AudioProcessing::kStreaming;
  options.videoEncoders = internal::CreateCallVideoEncoderFactory({"H264"});
  options.videoDecoders = internal::CreateCallVideoDecoderFactory({"H264"});
  options.loopbackNetworkOnly = true;
  options.networkSocketServer = [] { return std::make_unique<rtc::PhysicalSocketServer>(); };
  auto stack = std::make_unique<internal::RtcStack>();
  return stack->build(std::move(options)) ? std::move(stack) : nullptr;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> NegotiatedChannel(test::LoopbackPeer& peer) {
  webrtc::DataChannelInit init;
  init.ordered = true;
  init.negotiated = true;
  init.id = kChannelId;
  auto made = peer.pc->CreateDataChannelOrError("plain", &init);
  return made.ok() ? made.MoveValue() : nullptr;
}

}  // namespace

PlainFigures MeasurePlainDataChannel(PlainStacks stacks, int events, int intervalUs,
                                     uint64_t bytes) {
  PlainFigures figures;
  // libwebrtc's own debug output would bury the figures.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  // Declared before the peers, so that it outlives them.
  const std::unique_ptr<internal::RtcStack> senderStack = BareStack("a");
  const std::unique_ptr<internal::RtcStack> receiverStack =
      stacks == PlainStacks::kSeparate ? BareStack("b") : nullptr;
  internal::RtcStack* const receiving =
      stacks == PlainStacks::kSeparate ? receiverStack.get() : senderStack.get();
  if (!senderStack || !receiving) {
    figures.error = "no WebRTC stack";
    return figures;
  }
  auto sender = test::MakeLoopbackPeer(*senderStack->factory());
  auto receiver = test::MakeLoopbackPeer(*receiving->factory());
  if (!sender || !receiver) {
    figures.error = "no peer connection";
    return figures;
  }
  const auto out = NegotiatedChannel(*sender);
  const auto in = NegotiatedChannel(*receiver);
  Receiver observer(events);
  if (out && in) in->RegisterObserver(&observer);

  if (!out || !in || test::Negotiate(*sender, *senderStack->signalingThread(), *receiver,
                      *receiving->signalingThread())
           .empty() ||
      !test::WaitUntil(
          [&] {
            return out->state() == webrtc::DataChannelInterface::kOpen &&
                   in->state() == webrtc::DataChannelInterface::kOpen;
          },
          test::kPeerWait)) {
    figures.error = "the channel did not open";
  } else {
    std::vector<int64_t> sentUs;
    std::vector<int64_t> dueUs;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      std::this_thread::sleep_until(next);
      dueUs.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
      next += std::chrono::microseconds(intervalUs);
      sentUs.push_back(SteadyMicros());
      out->Send(webrtc::DataBuffer(std::to_string(i)));
    }
    test::WaitUntil([&] { return observer.texts() >= events; }, kArrivalWait);
    const std::vector<int64_t> arrived = observer.arrivals();
    for (int i = 0; i < events; ++i) {
      if (arrived[i] < 0) {
        ++figures.lost;
        continue;
      }
      figures.latenciesMs.push_back(static_cast<double>(arrived[i] - sentUs[i]) / 1000.0);
      figures.fromDueMs.push_back(static_cast<double>(arrived[i] - dueUs[i]) / 1000.0);
    }
    std::sort(figures.latenciesMs.begin(), figures.latenciesMs.end());
    std::sort(figures.fromDueMs.begin(), figures.fromDueMs.end());

    const std::vector<uint8_t> piece(kPieceBytes, 0x5a);
    const int64_t startUs = SteadyMicros();
    for (uint64_t sent = 0; sent < bytes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, bytes - sent));
      while (out->buffered_amount() > kMaxBufferedBytes) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (!out->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(piece.data(), n), true))) continue;
      sent += n;
    }
    if (test::WaitUntil([&] { return observer.bytes() >= bytes; }, kArrivalWait)) {
      const double seconds = static_cast<double>(observer.lastByteUs() - startUs) / 1e6;
      figures.mibPerSecond = static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
    } else {
      figures.error = "the transfer did not arrive";
    }
  }
  if (in) in->UnregisterObserver();
  sender->pc->Close();
  receiver->pc->Close();
  return figures;
}

}  // namespace orvan::bench
