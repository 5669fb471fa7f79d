// Two real peer holders in one process, each on its own WebRTC stack, calling
// each other over 127.0.0.1 with a test listener carrying offers, answers and
// candidates between them.
#include "engine/peers/peer_holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "diagnostics/frame_trace.h"
#include "engine/peers/peer_observers.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "engine/core/engine_webrtc_context.h"
#include "rtc/call_codecs.h"
#include "internal/video_frame.h"
#include "platform/pixel_buffer_frame_buffer.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/time_utils.h"
#include "streaming/video_decoder_factory.h"
#include "support/log_capture.h"
#include "support/renderer_stub.h"
#include "support/loopback_peers.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

using PCState = webrtc::PeerConnectionInterface::PeerConnectionState;

constexpr auto kWait = std::chrono::seconds(20);
constexpr int kCameraWidth = 320;
constexpr int kCameraHeight = 240;
constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 360;
constexpr char kKey[] = "5ac3177e9b204d61";
constexpr char kOtherKey[] = "e01b7c42d9a6f385";

// One side's WebRTC stack, built like the engine's: own threads, the test
// audio module, the engine's video codecs, camera, screen and microphone
// tracks.
struct Stack {
  internal::EngineWebRtcContext ctx;
  // The SDK's own H.264 encoder and decoder factories instead of libwebrtc's.
  bool sdkCodecs = false;

  bool build() {
    internal::RtcStackOptions options;
    options.networkThreadName = "holder_net";
    options.workerThreadName = "holder_work";
    options.signalingThreadName = "holder_sig";
    options.audioScene = 2;
    if (sdkCodecs) {
      options.videoEncoders = internal::CreateWebRTCVideoEncoderFactory({"H264"});
      options.videoDecoders = internal::CreatePlatformVideoDecoderFactory({"H264"});
    } else {
      options.videoEncoders = internal::CreateCallVideoEncoderFactory({"H264", "VP8", "VP9"});
      options.videoDecoders = internal::CreateCallVideoDecoderFactory({"H264", "VP8", "VP9"});
    }
    if (!ctx.stack.build(std::move(options))) return false;
    webrtc::PeerConnectionFactoryInterface& factory = *ctx.stack.factory();
    UseLoopbackOnly(factory);
    ctx.cameraSource = rtc::make_ref_counted<OrvanVideoTrackSource>();
    ctx.videoTrack = factory.CreateVideoTrack("video0", ctx.cameraSource.get());
    ctx.screenSource = rtc::make_ref_counted<OrvanVideoTrackSource>();
    ctx.screenTrack = factory.CreateVideoTrack("screen0", ctx.screenSource.get());
    ctx.screenTrack->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
    ctx.audioSource = factory.CreateAudioSource(cricket::AudioOptions());
    ctx.audioTrack = factory.CreateAudioTrack("audio0", ctx.audioSource.get());
    ctx.rtcConfig.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    ctx.rtcConfig.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    ctx.rtcConfig.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    ctx.rtcConfig.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
    ctx.rtcConfig.set_prerenderer_smoothing(false);
    return ctx.videoTrack && ctx.screenTrack && ctx.audioTrack;
  }
};

// Luma of every fed pixel; a decoded frame showing it went through intact.
constexpr uint8_t kLuma = 180;

// Pushes flat grey I420 frames of one size into a source, about 30 per second.
class FrameFeeder {
 public:
  FrameFeeder(OrvanVideoTrackSource& source, int width, int height)
      : source_(source), width_(width), height_(height) {}
  ~FrameFeeder() { stop(); }

  void start() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] {
      while (running_) {
        auto buffer = webrtc::I420Buffer::Create(width_, height_);
        webrtc::I420Buffer::SetBlack(buffer.get());
        std::memset(buffer->MutableDataY(), kLuma, buffer->StrideY() * height_);
        source_.deliverFrame(webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_us(rtc::TimeMicros())
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .build());
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  OrvanVideoTrackSource& source_;
  const int width_;
  const int height_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The mean luma of an I420 frame is within a few steps of kLuma.
bool ShowsFedPicture(const IVideoFrame& frame) {
  if (frame.dataY() == nullptr || frame.width() < 1 || frame.height() < 1) return false;
  int64_t sum = 0;
  for (int y = 0; y < frame.height(); ++y) {
    const uint8_t* row = frame.dataY() + static_cast<int64_t>(y) * frame.strideY();
    for (int x = 0; x < frame.width(); ++x) sum += row[x];
  }
  const int64_t mean = sum / (static_cast<int64_t>(frame.width()) * frame.height());
  return mean > kLuma - 8 && mean < kLuma + 8;
}

// Counts the frames it is given, those showing the fed picture, and
// remembers the widest and narrowest.
class CountingRenderer : public RendererStub {
 public:
  int renderFrame(const std::shared_ptr<IVideoFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    minWidth_ = frames_ == 0 ? frame->width() : std::min(minWidth_, frame->width());
    maxWidth_ = std::max(maxWidth_, frame->width());
    ++frames_;
    if (ShowsFedPicture(*frame)) ++intact_;
    return 0;
  }
  int64_t presentedFrameCount() const override { return frames(); }

  int frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  int intactFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return intact_;
  }
  std::pair<int, int> widthRange() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {minWidth_, maxWidth_};
  }

 private:
  mutable std::mutex mutex_;
  int frames_ = 0;
  int intact_ = 0;
  int minWidth_ = 0;
  int maxWidth_ = 0;
};

// Counts decoded frames of a remote track, below the holder's own sink.
class FrameCounter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override { ++frames; }
  std::atomic<int> frames{0};
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;  // the one watched
};

// The engine's part in a call: records what its holder reports and carries
// the holder's offers, answers and candidates to the other side's holder on
// a relay thread (calling the other stack from this stack's signaling thread
// could deadlock two stacks that call each other).
class Relay : public PeerHolder::Listener {
 public:
  explicit Relay(webrtc::Thread& relayThread) : relayThread_(relayThread) {}

  void connectTo(std::weak_ptr<PeerHolder> other) { other_ = std::move(other); }

  void onOfferCreated(const std::string&, const std::string& local, uint64_t) override {
    remember(offers_, local);
    const std::string sdp = sdpFilter ? sdpFilter(local) : local;
    relay([sdp](PeerHolder& other) {
      other.setRemoteDescription(sdp, "offer");
      other.createAnswer();
    });
  }
  void onAnswerCreated(const std::string&, const std::string& local, uint64_t) override {
    remember(answers_, local);
    const std::string sdp = sdpFilter ? sdpFilter(local) : local;
    relay([sdp](PeerHolder& other) { other.setRemoteDescription(sdp, "answer"); });
  }
  void onIceCandidate(const std::string&, const std::string& candidate, const std::string& mid,
                      int index, uint64_t) override {
    relay([=](PeerHolder& other) { other.addIceCandidate(candidate, mid, index); });
  }
  void onRemoteVideoTrack(const std::string&) override { ++videoTracks; }
  void onRemoteAudioTrack(const std::string&) override { ++audioTracks; }
  void onRemoteScreenTrack(const std::string&) override { ++screenTracks; }
  void onRemoteScreenFirstFrame(const std::string&, int width, int height) override {
    screenFirstWidth = width;
    screenFirstHeight = height;
    ++screenFirstFrames;
  }
  bool onRemoteVideoFrame(const std::string&, const std::shared_ptr<IVideoFrame>& frame) override {
    cameraMaxWidth = std::max(cameraMaxWidth.load(), frame->width());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lastCameraFrame_ = frame;
    }
    ++cameraFrames;
    return drawCamera.load();
  }
  void onPeerConnectionStateChanged(const std::string&, PCState state, PeerHolder*) override {
    lastState = state;
    if (stateHook) stateHook(state);
  }
  void onDataChannelMessage(const std::string&, const std::string& text) override {
    remember(texts_, text);
  }
  void onDataChannelBinary(const std::string&, const uint8_t* data, size_t size) override {
    remember(binaries_, std::string(reinterpret_cast<const char*>(data), size));
  }
  void onPeerStats(const std::string&, const StreamStats&, const StreamStats&) override {}

  std::vector<std::string> offers() const { return copy(offers_); }
  std::vector<std::string> answers() const { return copy(answers_); }
  std::shared_ptr<IVideoFrame> lastCameraFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCameraFrame_;
  }
  std::vector<std::string> texts() const { return copy(texts_); }
  std::vector<std::string> binaries() const { return copy(binaries_); }

  std::atomic<int> videoTracks{0};
  std::atomic<int> audioTracks{0};
  std::atomic<int> screenTracks{0};
  std::atomic<int> screenFirstFrames{0};
  std::atomic<int> screenFirstWidth{0};
  std::atomic<int> screenFirstHeight{0};
  std::atomic<int> cameraFrames{0};
  std::atomic<int> cameraMaxWidth{0};
  std::atomic<bool> drawCamera{true};
  std::atomic<PCState> lastState{PCState::kNew};
  // Runs on the signaling thread after each state report; set it before the
  // holder exists.
  std::function<void(PCState)> stateHook;
  // Rewrites what this side sends before the other side applies it; set it
  // before the holder exists.
  std::function<std::string(const std::string&)> sdpFilter;

 private:
  template <typename F>
  void relay(F work) {
    std::weak_ptr<PeerHolder> other = other_;
    relayThread_.PostTask([other, work = std::move(work)]() mutable {
      if (auto holder = other.lock()) work(*holder);
    });
  }
  void remember(std::vector<std::string>& list, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(value);
  }
  std::vector<std::string> copy(const std::vector<std::string>& list) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list;
  }

  webrtc::Thread& relayThread_;
  std::weak_ptr<PeerHolder> other_;
  mutable std::mutex mutex_;
  std::vector<std::string> offers_;
  std::vector<std::string> answers_;
  std::vector<std::string> texts_;
  std::vector<std::string> binaries_;
  std::shared_ptr<IVideoFrame> lastCameraFrame_;
};

class StatsWaiter : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    promise_.set_value(report);
  }
  std::future<rtc::scoped_refptr<const webrtc::RTCStatsReport>> future() {
    return promise_.get_future();
  }

 private:
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> promise_;
};

// A figure of the holder's inbound video streams so far, summed.
uint64_t InboundVideo(PeerHolder& holder,
                      webrtc::RTCStatsMember<uint32_t> webrtc::RTCInboundRTPStreamStats::*member) {
  const auto pc = holder.peerConnection();
  if (!pc) return 0;
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  auto report = waiter->future();
  pc->GetStats(waiter.get());
  if (report.wait_for(kWait) != std::future_status::ready) return 0;
  uint64_t total = 0;
  for (const auto* inbound : report.get()->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (inbound->kind.is_defined() && *inbound->kind == "video" && (inbound->*member).is_defined()) {
      total += *(inbound->*member);
    }
  }
  return total;
}

// RTP video packets the holder's connection has received so far.
uint64_t InboundVideoPackets(PeerHolder& holder) {
  return InboundVideo(holder, &webrtc::RTCInboundRTPStreamStats::packets_received);
}

uint64_t KeyFramesDecoded(PeerHolder& holder) {
  return InboundVideo(holder, &webrtc::RTCInboundRTPStreamStats::key_frames_decoded);
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class PeerHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relayThread_->Start());
    ASSERT_TRUE(a_.build());
    ASSERT_TRUE(b_.build());
  }

  void TearDown() override {
    for (auto* feeder : {&cameraA_, &screenA_}) feeder->reset();
    relayThread_->Stop();
    // As the engine does: dispose, then the last reference goes on the
    // holder's signaling thread.
    release(holderA_, a_);
    release(holderB_, b_);
  }

  static void release(std::shared_ptr<PeerHolder>& holder, Stack& stack) {
    if (!holder) return;
    holder->dispose();
    stack.ctx.stack.signalingThread()->BlockingCall([&] { holder.reset(); });
  }

  std::shared_ptr<PeerHolder> makeHolder(Stack& stack, const std::string& remoteId, Relay& relay,
                                         bool withScreen, const std::string& key = "") {
    auto holder =
        std::make_shared<PeerHolder>(remoteId, stack.ctx.stack.factory(), stack.ctx.rtcConfig,
                                     stack.ctx.videoTrack.get(), stack.ctx.audioTrack.get(), &relay,
                                     key, withScreen ? stack.ctx.screenTrack.get() : nullptr);
    // As the engine makes them: bulk sends handed to the signaling thread.
    holder->setSignalingThread(stack.ctx.stack.signalingThread());
    if (holder->peerConnection()) holder->initVideoSink();
    return holder;
  }

  // A (caller) offers to B; true once both report connected.
  bool call(bool withScreen, const std::string& key = "") { return call(withScreen, key, key); }
  bool call(bool withScreen, const std::string& keyA, const std::string& keyB) {
    holderA_ = makeHolder(a_, "userB", relayA_, withScreen, keyA);
    holderB_ = makeHolder(b_, "userA", relayB_, withScreen, keyB);
    if (!holderA_->peerConnection() || !holderB_->peerConnection()) return false;
    relayA_.connectTo(holderB_);
    relayB_.connectTo(holderA_);
    holderA_->createOffer();
    return WaitUntil(
        [&] {
          return relayA_.lastState == PCState::kConnected &&
                 relayB_.lastState == PCState::kConnected;
        },
        kWait);
  }

  static bool channelsOpen(PeerHolder& holder) {
    auto bulk = holder.channelRef(true);
    return holder.isDataChannelOpen() && bulk &&
           bulk->state() == webrtc::DataChannelInterface::kOpen;
  }

  void startCamera() {
    cameraA_ = std::make_unique<FrameFeeder>(*a_.ctx.cameraSource, kCameraWidth, kCameraHeight);
    cameraA_->start();
  }
  void startScreen() {
    screenA_ = std::make_unique<FrameFeeder>(*a_.ctx.screenSource, kScreenWidth, kScreenHeight);
    screenA_->start();
  }

  // Counts B's decoded frames of A's track `kind` below B's own sink.
  void watchRemote(FrameCounter& counter, bool screen) {
    for (const auto& receiver : holderB_->peerConnection()->GetReceivers()) {
      const auto ids = receiver->stream_ids();
      const bool isScreen = std::find(ids.begin(), ids.end(), kScreenStreamId) != ids.end();
      if (receiver->media_type() != cricket::MEDIA_TYPE_VIDEO || isScreen != screen) continue;
      counter.track = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
          static_cast<webrtc::VideoTrackInterface*>(receiver->track().get()));
      counter.track->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
      return;
    }
  }
  static void unwatchRemote(FrameCounter& counter) {
    if (counter.track) counter.track->RemoveSink(&counter);
    counter.track = nullptr;
  }

  Stack a_;
  Stack b_;
  std::unique_ptr<webrtc::Thread> relayThread_ = webrtc::Thread::Create();
  Relay relayA_{*relayThread_};
  Relay relayB_{*relayThread_};
  std::shared_ptr<PeerHolder> holderA_;
  std::shared_ptr<PeerHolder> holderB_;
  std::unique_ptr<FrameFeeder> cameraA_;
  std::unique_ptr<FrameFeeder> screenA_;
};

TEST_F(PeerHolderTest, OfferAnswerAndIceConnectAndCarryBothDataChannels) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  // The ICE state the holders read is posted apart from the connection state
  // the relays saw, so under load it may trail it a little.
  EXPECT_TRUE(WaitUntil([&] { return holderA_->isConnected() && holderB_->isConnected(); }, kWait));
  EXPECT_FALSE(holderA_->isInHaveLocalOfferState());
  EXPECT_TRUE(WaitUntil([&] { return relayB_.audioTracks > 0 && relayB_.videoTracks > 0; }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_) && channelsOpen(*holderB_); }, kWait));

  EXPECT_EQ(holderA_->sendDataChannelMessage("{\"t\":1,\"x\":5}"), kPeerSendOk);
  const uint8_t bytes[] = {0, 1, 2, 0xff, 0x80};
  EXPECT_EQ(holderB_->sendDataChannelBinary(bytes, sizeof(bytes)), kPeerSendOk);

  ASSERT_TRUE(WaitUntil([&] { return !relayB_.texts().empty(); }, kWait));
  EXPECT_EQ(relayB_.texts().front(), "{\"t\":1,\"x\":5}");
  ASSERT_TRUE(WaitUntil([&] { return !relayA_.binaries().empty(); }, kWait));
  EXPECT_EQ(relayA_.binaries().front(), std::string(reinterpret_cast<const char*>(bytes), 5));
  EXPECT_TRUE(relayA_.texts().empty());  // binary never arrives as text
}

TEST_F(PeerHolderTest, PostedMessagesReturnAtOnceAndArriveInOrderWithSentOnes) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_) && channelsOpen(*holderB_); }, kWait));

  // The signaling thread is held up: a posted message does not wait for it.
  std::promise<void> letGo;
  std::shared_future<void> held = letGo.get_future().share();
  a_.ctx.stack.signalingThread()->PostTask([held] { held.wait(); });
  auto posted = std::async(std::launch::async, [&] { return holderA_->postDataChannelMessage("first"); });
  const bool returned = posted.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  letGo.set_value();
  ASSERT_TRUE(returned) << "the post waited for the signaling thread";
  EXPECT_EQ(posted.get(), kPeerSendOk);

  // In the one order they were given, mixed with waited-for sends.
  EXPECT_EQ(holderA_->sendDataChannelMessage("second"), kPeerSendOk);
  EXPECT_EQ(holderA_->postDataChannelMessage("third"), kPeerSendOk);
  EXPECT_EQ(holderA_->sendDataChannelMessage("fourth"), kPeerSendOk);
  ASSERT_TRUE(WaitUntil([&] { return relayB_.texts().size() >= 4; }, kWait));
  EXPECT_EQ(relayB_.texts(), (std::vector<std::string>{"first", "second", "third", "fourth"}));

  // The same refusals as a waited-for send.
  EXPECT_EQ(holderA_->postDataChannelMessage(std::string(kMaxDataChannelMessageBytes + 1, 'x')), kPeerSendTooLarge);
}

// Input events queued behind a busy signaling thread leave in runs: none is
// lost or reordered across the runs, and a waited-for send made after them
// goes after all of them.
TEST_F(PeerHolderTest, ARunOfPostedMessagesHeldBehindTheSignalingThreadArrivesWholeAndInOrder) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_) && channelsOpen(*holderB_); }, kWait));
  constexpr int kRun = 500;  // several drain passes' worth
  std::vector<std::string> expected;
  // Holds the signaling thread while `queue` runs, then lets it go.
  const auto whileHeld = [&](const std::function<void()>& queue) {
    std::promise<void> letGo;
    std::shared_future<void> held = letGo.get_future().share();
    a_.ctx.stack.signalingThread()->PostTask([held] { held.wait(); });
    queue();
    letGo.set_value();
  };

  // Alone: every pass hands the rest on to the next.
  whileHeld([&] {
    for (int i = 0; i < kRun; ++i) {
      expected.push_back("move " + std::to_string(i));
      ASSERT_EQ(holderA_->postDataChannelMessage(expected.back()), kPeerSendOk);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return relayB_.texts().size() >= expected.size(); }, kWait))
      << relayB_.texts().size() << " of " << expected.size();
  EXPECT_EQ(relayB_.texts(), expected);

  // With a waited-for send after them: it goes after all of them.
  std::future<int> waited;
  whileHeld([&] {
    for (int i = 0; i < kRun; ++i) {
      expected.push_back("drag " + std::to_string(i));
      ASSERT_EQ(holderA_->postDataChannelMessage(expected.back()), kPeerSendOk);
    }
    waited = std::async(std::launch::async, [&] { return holderA_->sendDataChannelMessage("click"); });
    expected.push_back("click");
    // The waited-for send queues behind the held thread before it is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_EQ(waited.get(), kPeerSendOk);
  ASSERT_TRUE(WaitUntil([&] { return relayB_.texts().size() >= expected.size(); }, kWait))
      << relayB_.texts().size() << " of " << expected.size();
  EXPECT_EQ(relayB_.texts(), expected);
}

TEST_F(PeerHolderTest, SendsReportNotInChannelUntilTheChannelsOpen) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  LogCapture log;
  // No connection at all: no channels.
  PeerHolder broken("nobody", nullptr, a_.ctx.rtcConfig, nullptr, nullptr, &relayA_, "", nullptr);
  EXPECT_FALSE(broken.peerConnection());
  EXPECT_EQ(broken.sendDataChannelMessage("x"), kPeerSendNotInChannel);
  EXPECT_FALSE(broken.isConnected());
  EXPECT_FALSE(broken.isDataChannelOpen());
  EXPECT_TRUE(log.contains("PeerHolder: Failed to create PeerConnection for nobody"));

  // Channels created but not negotiated yet: still connecting.
  holderA_ = makeHolder(a_, "userB", relayA_, false);
  const uint8_t byte = 7;
  EXPECT_EQ(holderA_->sendDataChannelBinary(&byte, 1), kPeerSendNotInChannel);
  EXPECT_TRUE(log.contains("PeerHolder [userB]: DataChannel not open, state=connecting"));
}

TEST_F(PeerHolderTest, FullSendQueueReportsBufferFullWhileTheChannelStaysOpen) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_); }, kWait));
  // Each piece carries its number, so that loss and reordering show.
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  uint32_t pieces = 0;
  const auto sendNext = [&] {
    std::memcpy(chunk.data(), &pieces, sizeof pieces);
    const int result = holderA_->sendDataChannelBinary(chunk.data(), chunk.size());
    if (result == kPeerSendOk) ++pieces;
    return result;
  };
  int result = kPeerSendOk;
  {
    // The far side's network thread is held meanwhile: nothing is
    // acknowledged, so the queue fills however fast the wire drains (on a
    // fast loopback it kept pace with the sends).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    b_.ctx.stack.networkThread()->PostTask([released, &held] {
      held = true;
      released.wait();
    });
    struct Releaser {
      std::promise<void>& promise;
      ~Releaser() { promise.set_value(); }
    } releaser{release};
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, kWait));
    for (int i = 0; i < 1024 && result == kPeerSendOk; ++i) result = sendNext();
    EXPECT_EQ(result, kPeerSendBufferFull);
    EXPECT_LE(holderA_->channelRef(true)->buffered_amount(), kMaxQueuedDataChannelBytes);
    EXPECT_TRUE(holderA_->channelRef(true)->state() == webrtc::DataChannelInterface::kOpen);
  }

  // The queue drains: the refused piece goes through on a later try, and
  // every piece arrives once, in order.
  ASSERT_TRUE(WaitUntil([&] { return sendNext() == kPeerSendOk; }, kWait));
  // A full queue (4 MiB) drains slowly on a loaded machine or under a sanitizer.
  constexpr auto kDrainWait = std::chrono::seconds(90);
  ASSERT_TRUE(WaitUntil([&] { return relayB_.binaries().size() >= pieces; }, kDrainWait));
  const std::vector<std::string> arrived = relayB_.binaries();
  ASSERT_EQ(arrived.size(), pieces);
  for (uint32_t i = 0; i < pieces; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(arrived[i].size(), chunk.size());
    std::memcpy(&number, arrived[i].data(), sizeof number);
    ASSERT_EQ(number, i);
  }
}

TEST_F(PeerHolderTest, TooLargeTextIsRefusedAndTheControlChannelStaysOpen) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_); }, kWait));
  EXPECT_EQ(holderA_->sendDataChannelMessage(std::string(kMaxDataChannelMessageBytes + 1, 'x')),
            kPeerSendTooLarge);
  EXPECT_EQ(holderA_->sendDataChannelMessage(std::string(kMaxDataChannelMessageBytes, 'x')),
            kPeerSendOk);
  EXPECT_TRUE(holderA_->isDataChannelOpen());
}

// A peer whose description has no max-message-size (as SDKs other than
// libwebrtc send) takes 65,536-byte messages at most: a larger bulk frame is
// refused before libwebrtc sees it, and the channel stays open for the next.
TEST_F(PeerHolderTest, PeerWithoutMaxMessageSizeLimitsBulkFramesAndTheChannelStaysOpen) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  relayB_.sdpFilter = [](const std::string& sdp) {
    std::string out;
    size_t start = 0;
    while (start < sdp.size()) {
      size_t end = sdp.find('\n', start);
      end = end == std::string::npos ? sdp.size() : end + 1;
      if (sdp.compare(start, 19, "a=max-message-size:") != 0) out += sdp.substr(start, end - start);
      start = end;
    }
    return out;
  };
  LogCapture log;
  ASSERT_TRUE(call(false));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_) && channelsOpen(*holderB_); }, kWait));
  EXPECT_NE(relayB_.answers().front().find("a=max-message-size:"), std::string::npos);
  EXPECT_EQ(holderA_->dataChannelMessageLimit(), 65536u);
  EXPECT_EQ(holderB_->dataChannelMessageLimit(), kMaxDataChannelMessageBytes);

  // Type byte and 65,536 payload bytes: one byte too many for this peer.
  std::vector<uint8_t> frame(1 + 65536, 0x42);
  EXPECT_EQ(holderA_->sendDataChannelBinary(frame.data(), frame.size()), kPeerSendTooLarge);
  EXPECT_TRUE(log.contains("limit=65536 (the peer's max-message-size), not sent"));
  frame.resize(65536);
  EXPECT_EQ(holderA_->sendDataChannelBinary(frame.data(), frame.size()), kPeerSendOk);
  ASSERT_TRUE(WaitUntil([&] { return relayB_.binaries().size() == 1; }, kWait));
  EXPECT_EQ(relayB_.binaries().front().size(), 65536u);
  EXPECT_TRUE(channelsOpen(*holderA_));
  // The other way the limit is libwebrtc's own.
  frame.assign(1 + 65536, 0x24);
  EXPECT_EQ(holderB_->sendDataChannelBinary(frame.data(), frame.size()), kPeerSendOk);
  ASSERT_TRUE(WaitUntil([&] { return relayA_.binaries().size() == 1; }, kWait));
}

// Candidates that name only their m-line index still reach their section;
// one for a section that does not exist is reported as refused.
TEST_F(PeerHolderTest, CandidateWithoutMidIsAddedByItsMLineIndex) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  LogCapture log;
  constexpr char kCandidate[] = "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host";
  EXPECT_TRUE(holderB_->addIceCandidate(kCandidate, "", 0));
  EXPECT_FALSE(holderB_->addIceCandidate(kCandidate, "", 9));
  EXPECT_TRUE(log.contains("remote ICE candidate for m-line 9 rejected"));
  EXPECT_FALSE(holderB_->addIceCandidate(kCandidate, "video", 0));
  EXPECT_TRUE(log.contains("remote ICE candidate for mid \"video\" rejected"));
}

TEST_F(PeerHolderTest, RemoteScreenAndCameraReachTheirOwnSinks) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  auto cameraRenderer = std::make_shared<CountingRenderer>();
  auto screenRenderer = std::make_shared<CountingRenderer>();
  ASSERT_TRUE(call(true));
  holderB_->setVideoRenderer(cameraRenderer);
  holderB_->setScreenRenderer(screenRenderer);
  holderA_->setScreenSendCap(2000000, 15);
  holderA_->setScreenTrack(a_.ctx.screenTrack.get());
  EXPECT_EQ(relayB_.screenTracks, 1);
  EXPECT_EQ(relayB_.videoTracks, 1);
  startCamera();
  startScreen();

  ASSERT_TRUE(WaitUntil([&] { return relayB_.screenFirstFrames > 0; }, kWait));
  EXPECT_EQ(relayB_.screenFirstWidth, kScreenWidth);
  EXPECT_EQ(relayB_.screenFirstHeight, kScreenHeight);
  ASSERT_TRUE(WaitUntil([&] { return cameraRenderer->frames() >= 5; }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return screenRenderer->frames() >= 5; }, kWait));
  EXPECT_LE(relayB_.cameraMaxWidth, kCameraWidth);
  EXPECT_LE(cameraRenderer->widthRange().second, kCameraWidth);
  EXPECT_EQ(screenRenderer->widthRange(), std::make_pair(kScreenWidth, kScreenWidth));

  // A frame the engine consumes is not drawn.
  relayB_.drawCamera = false;
  const int consumedFrom = relayB_.cameraFrames;
  const int drawn = cameraRenderer->frames();
  ASSERT_TRUE(WaitUntil([&] { return relayB_.cameraFrames >= consumedFrom + 5; }, kWait));
  EXPECT_LE(cameraRenderer->frames(), drawn + 1);  // one may have been in flight
}

// With the frame trace on, the camera frames of a call that reach no renderer
// end as "not_rendered" rows whose times run from the first packet through
// the last to the decode, on one monotonic clock.
TEST_F(PeerHolderTest, TracedCallFramesRunFromTheirPacketsToTheirOutcome) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  namespace ft = diagnostics::frame_trace;
  TempDir dir;
  ft::SetOutputDirectoryForTesting(dir.path());
  ft::SetEnabledForTesting(true);
  ASSERT_TRUE(call(false));
  startCamera();
  const bool enough = WaitUntil([&] { return relayB_.cameraFrames >= 5; }, kWait);
  const std::string path = ft::CurrentPath();
  ft::SetEnabledForTesting(false);  // flushes the file
  ft::SetOutputDirectoryForTesting("");
  ASSERT_TRUE(enough);

  std::istringstream csv(ReadFile(path));
  std::string line;
  std::getline(csv, line);  // clock
  std::getline(csv, line);  // columns
  int rows = 0;
  uint64_t lastSeq = 0;
  while (std::getline(csv, line)) {
    std::vector<std::string> cell;
    std::istringstream cells(line);
    for (std::string value; std::getline(cells, value, ',');) cell.push_back(value);
    ASSERT_EQ(cell.size(), 16u) << line;
    EXPECT_EQ(cell[10], "not_rendered") << line;
    EXPECT_GT(std::stoull(cell[0]), lastSeq) << line;
    lastSeq = std::stoull(cell[0]);
    EXPECT_GT(std::stoi(cell[3]), 0) << line;
    const int64_t firstPacket = std::stoll(cell[5]);
    const int64_t lastPacket = std::stoll(cell[6]);
    const int64_t decoded = std::stoll(cell[7]);
    EXPECT_GT(firstPacket, 0) << line;
    EXPECT_LE(firstPacket, lastPacket) << line;
    EXPECT_LE(lastPacket, decoded) << line;
    ++rows;
  }
  EXPECT_GE(rows, 5);
}

TEST_F(PeerHolderTest, ScreenFirstFrameIsReportedAgainOnlyAfterAPause) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(true));
  holderA_->setScreenTrack(a_.ctx.screenTrack.get());
  auto screenRenderer = std::make_shared<CountingRenderer>();
  holderB_->setScreenRenderer(screenRenderer);
  startScreen();
  ASSERT_TRUE(WaitUntil([&] { return screenRenderer->frames() >= 10; }, kWait));
  EXPECT_EQ(relayB_.screenFirstFrames, 1);  // frames 33 ms apart

  holderB_->shiftLastScreenFrameForTesting(2500);
  const int seen = screenRenderer->frames();
  ASSERT_TRUE(WaitUntil([&] { return screenRenderer->frames() > seen + 2; }, kWait));
  EXPECT_EQ(relayB_.screenFirstFrames, 2);
}

TEST_F(PeerHolderTest, RemoteVideoDisabledDropsEveryFrame) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(true));
  holderA_->setScreenTrack(a_.ctx.screenTrack.get());
  auto cameraRenderer = std::make_shared<CountingRenderer>();
  auto screenRenderer = std::make_shared<CountingRenderer>();
  holderB_->setVideoRenderer(cameraRenderer);
  holderB_->setScreenRenderer(screenRenderer);
  holderB_->setRemoteVideoEnabled(false);
  FrameCounter decodedCamera;
  FrameCounter decodedScreen;
  watchRemote(decodedCamera, false);
  watchRemote(decodedScreen, true);
  startCamera();
  startScreen();

  EXPECT_TRUE(
      WaitUntil([&] { return decodedCamera.frames >= 10 && decodedScreen.frames >= 10; }, kWait));
  EXPECT_EQ(relayB_.cameraFrames, 0);
  EXPECT_EQ(relayB_.screenFirstFrames, 0);
  EXPECT_EQ(cameraRenderer->frames(), 0);
  EXPECT_EQ(screenRenderer->frames(), 0);

  holderB_->setRemoteVideoEnabled(true);
  EXPECT_TRUE(WaitUntil(
      [&] { return cameraRenderer->frames() > 0 && screenRenderer->frames() > 0; }, kWait));
  unwatchRemote(decodedCamera);
  unwatchRemote(decodedScreen);
}

TEST_F(PeerHolderTest, ScrambledVideoDecodesWithTheSameKeyOnBothSides) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false, kKey));
  auto cameraRenderer = std::make_shared<CountingRenderer>();
  holderB_->setVideoRenderer(cameraRenderer);
  startCamera();
  EXPECT_TRUE(WaitUntil([&] { return cameraRenderer->intactFrames() >= 10; }, kWait));
}

// Without scrambling on the wire a receiver with another key would show the
// picture; with it, what arrives decodes to nothing recognisable.
TEST_F(PeerHolderTest, ScrambledVideoShowsNoPictureToAReceiverWithAnotherKey) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  // About a second of camera frames at 30 per second.
  constexpr uint64_t kPacketsSeen = 30;
  ASSERT_TRUE(call(false, kKey, kOtherKey));
  auto cameraRenderer = std::make_shared<CountingRenderer>();
  holderB_->setVideoRenderer(cameraRenderer);
  startCamera();
  ASSERT_TRUE(WaitUntil([&] { return InboundVideoPackets(*holderB_) >= kPacketsSeen; }, kWait));
  EXPECT_EQ(cameraRenderer->intactFrames(), 0);
}

TEST_F(PeerHolderTest, ScreenSenderExistsOnlyWhenCreatedWithAScreenTrack) {
  struct Case {
    bool withScreen;
    int videoSections;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.withScreen ? "with screen" : "without screen");
    Relay relay(*relayThread_);
    auto holder = makeHolder(a_, "userB", relay, c.withScreen);
    EXPECT_EQ(holder->screenSender() != nullptr, c.withScreen);
    holder->createOffer();
    ASSERT_TRUE(WaitUntil([&] { return !relay.offers().empty(); }, kWait));
    EXPECT_EQ(CountOf(relay.offers().front(), "m=video"), c.videoSections);
    EXPECT_EQ(CountOf(relay.offers().front(), "m=application"), 1);
    // The screen sender is negotiated but carries nothing until a track is set.
    if (c.withScreen) {
      EXPECT_EQ(holder->screenSender()->track(), nullptr);
    }
    holder->setScreenTrack(a_.ctx.screenTrack.get());
    if (c.withScreen) {
      EXPECT_EQ(holder->screenSender()->track(), a_.ctx.screenTrack);
    }
    release(holder, a_);
  }
}

TEST_F(PeerHolderTest, DisposeTwiceTearsDownOnceAndTheDestructorStillReleases) {
  LogCapture log;
  holderA_ = makeHolder(a_, "userB", relayA_, false);
  holderA_->dispose();
  holderA_->dispose();
  EXPECT_FALSE(holderA_->peerConnection());
  EXPECT_FALSE(holderA_->isConnected());
  EXPECT_TRUE(holderA_->channelRef(false));  // kept until destruction
  holderA_->createOffer();                   // no-ops once disposed
  holderA_->setRemoteDescription("v=0", "offer");
  a_.ctx.stack.signalingThread()->BlockingCall([&] { holderA_.reset(); });
  EXPECT_EQ(log.count("PeerHolder [userB]: Disposing"), 1);
  EXPECT_EQ(log.count("PeerHolder [userB]: Disposed"), 1);
  EXPECT_EQ(log.count("]: Creating offer"), 0);
  EXPECT_TRUE(log.contains("PeerHolder [userB]: ~PeerHolder destructor called"));
  EXPECT_TRUE(log.contains("PeerHolder [userB]: ~PeerHolder releasing dataChannel ref"));
  EXPECT_TRUE(log.contains("PeerHolder [userB]: ~PeerHolder done"));
}

TEST_F(PeerHolderTest, ClosedControlChannelIsRecreatedAfterTheNextRemoteDescription) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_) && channelsOpen(*holderB_); }, kWait));
  auto closedA = holderA_->channelRef(false);
  auto closedB = holderB_->channelRef(false);
  auto bulkA = holderA_->channelRef(true);
  closedA->Close();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return closedA->state() == webrtc::DataChannelInterface::kClosed &&
               closedB->state() == webrtc::DataChannelInterface::kClosed;
      },
      kWait));
  EXPECT_EQ(holderA_->sendDataChannelMessage("lost"), kPeerSendNotInChannel);
  // Closed by the far side: B learns it from its observer alone.
  EXPECT_FALSE(holderB_->isDataChannelOpen());
  EXPECT_EQ(holderB_->sendDataChannelMessage("lost"), kPeerSendNotInChannel);

  LogCapture log;
  holderA_->createOffer();  // renegotiation: both sides apply a remote description
  ASSERT_TRUE(WaitUntil(
      [&] { return holderA_->isDataChannelOpen() && holderB_->isDataChannelOpen(); }, kWait));
  EXPECT_NE(holderA_->channelRef(false), closedA);
  EXPECT_NE(holderB_->channelRef(false), closedB);
  EXPECT_EQ(holderA_->channelRef(true), bulkA);  // an open channel is kept
  EXPECT_EQ(holderA_->channelRef(false)->id(), 0);
  EXPECT_TRUE(
      log.contains("PeerHolder [userB]: DataChannel is closed after renegotiation, recreating"));

  EXPECT_EQ(holderA_->sendDataChannelMessage("again"), kPeerSendOk);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto texts = relayB_.texts();
        return std::find(texts.begin(), texts.end(), "again") != texts.end();
      },
      kWait));
}

// Both channels are negotiated, so a channel the peer opens in band is never
// one of ours: it is closed and cannot take over "remote-control".
TEST_F(PeerHolderTest, InBandChannelOfThePeerIsClosedAndCannotReplaceTheControlChannel) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  ASSERT_TRUE(WaitUntil([&] { return channelsOpen(*holderA_) && channelsOpen(*holderB_); }, kWait));
  const auto controlA = holderA_->channelRef(false);

  LogCapture log;
  webrtc::DataChannelInit inBand;  // not negotiated: announced to A in band
  auto created = holderB_->peerConnection()->CreateDataChannelOrError(kControlChannelLabel, &inBand);
  ASSERT_TRUE(created.ok());
  const auto intruder = created.MoveValue();
  ASSERT_TRUE(WaitUntil([&] { return intruder->state() != webrtc::DataChannelInterface::kConnecting; },
                        kWait));
  intruder->Send(webrtc::DataBuffer("{\"h\":1,\"t\":1,\"w\":1,\"x\":0,\"y\":0}"));
  ASSERT_TRUE(WaitUntil(
      [&] { return intruder->state() == webrtc::DataChannelInterface::kClosed; }, kWait));
  EXPECT_TRUE(log.contains("PeerHolder [userB]: Remote in-band DataChannel refused and closed"));

  EXPECT_EQ(holderA_->channelRef(false), controlA);
  EXPECT_TRUE(holderA_->isDataChannelOpen());
  EXPECT_EQ(holderA_->sendDataChannelMessage("still ours"), kPeerSendOk);
  EXPECT_EQ(holderB_->sendDataChannelMessage("from B"), kPeerSendOk);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto texts = relayB_.texts();
        return std::find(texts.begin(), texts.end(), "still ours") != texts.end();
      },
      kWait));
  ASSERT_TRUE(WaitUntil([&] { return !relayA_.texts().empty(); }, kWait));
  EXPECT_EQ(relayA_.texts(), std::vector<std::string>{"from B"});
}

TEST_F(PeerHolderTest, SinkHandsOnTheCarriedSdkFrameUnlessItMustBeRotated) {
  auto holder = std::make_shared<PeerHolder>("userB", nullptr, a_.ctx.rtcConfig, nullptr, nullptr,
                                             &relayA_, "", nullptr);
  PeerHolder::VideoSinkAdapter sink(holder, false);
  std::vector<uint8_t> plane(kCameraWidth * kCameraHeight, kLuma);
  std::vector<uint8_t> chroma(kCameraWidth * kCameraHeight / 4, 128);
  const std::shared_ptr<IVideoFrame> carried = VideoFrameFactory::createI420Frame(
      kCameraWidth, kCameraHeight, plane.data(), kCameraWidth, chroma.data(), kCameraWidth / 2,
      chroma.data(), kCameraWidth / 2, 0, 0);
  ASSERT_TRUE(carried);

  std::vector<std::shared_ptr<IVideoFrame>> seen;
  struct Case {
    webrtc::VideoRotation rotation;
    bool sameFrame;
  };
  for (const Case& c :
       {Case{webrtc::kVideoRotation_0, true}, Case{webrtc::kVideoRotation_90, false}}) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    const int before = relayA_.cameraFrames;
    sink.OnFrame(webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(internal::OrvanNativeFrameBuffer::Create(carried))
                     .set_timestamp_us(1000)
                     .set_rotation(c.rotation)
                     .build());
    EXPECT_EQ(relayA_.cameraFrames, before + 1);
    const std::shared_ptr<IVideoFrame> handed = relayA_.lastCameraFrame();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed == carried, c.sameFrame);
    EXPECT_EQ(handed->rotation(), static_cast<int>(c.rotation));
    EXPECT_TRUE(ShowsFedPicture(*handed));
  }
}

// ---- sender caps ----

// Applies a local offer on `holder` alone.
bool ApplyLocalOffer(PeerHolder& holder) {
  LogCapture log;
  holder.createOffer();
  return log.waitFor("PeerHolder [" + holder.peerId() + "]: Set local description success", 1,
                     kWait);
}

// dispose sets its flag first and drops the connection last; closing the
// connection reports "closed" on the signaling thread in between. An offer
// or answer completing there must neither be applied nor sent.
TEST_F(PeerHolderTest, OfferOrAnswerCompletingWhileDisposingIsNotSent) {
  holderA_ = makeHolder(a_, "userB", relayA_, false);
  ASSERT_TRUE(ApplyLocalOffer(*holderA_));
  ASSERT_EQ(relayA_.offers().size(), 1u);
  const std::string offer = relayA_.offers().front();
  const std::weak_ptr<PeerHolder> weak = holderA_;
  std::atomic<int> completed{0};
  relayA_.stateHook = [&](PCState state) {
    if (state != PCState::kClosed) return;
    for (bool isOffer : {true, false}) {
      webrtc::SdpParseError error;
      auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer, &error);
      if (!description) return;
      rtc::make_ref_counted<PeerHolder::CreateSDPObserver>(weak, isOffer)
          ->OnSuccess(description.release());
      ++completed;
    }
  };
  holderA_->dispose();
  relayA_.stateHook = nullptr;
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(relayA_.offers().size(), 1u);
  EXPECT_TRUE(relayA_.answers().empty());
}

TEST_F(PeerHolderTest, VideoSendCapBoundsEveryEncoding) {
  struct Case {
    int maxBps;
    int minBps;
    int maxFps;
    bool screen;
    double scale;
    int wantMin;
    const char* wantLog;
  };
  const Case cases[] = {
      {1200000, 0, 0, false, 0.5, 30000,
       "]: video send cap 1200kbps (BWE bounded, start left to WebRTC)"},
      {20000, 0, 0, false, 1.0, 20000, "]: video send cap 20kbps (BWE"},
      {800000, 100000, 15, true, 2.0, 100000,
       "]: video send cap 800kbps @15fps screen(no degradation) (BWE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantLog);
    LogCapture log;
    Relay relay(*relayThread_);
    auto holder = makeHolder(a_, "userB", relay, false);
    // Asked before negotiation, as the engine does: applied once the sender
    // has its encodings.
    holder->setVideoSendCap(c.maxBps, c.minBps, c.maxFps, c.screen, c.scale);
    EXPECT_EQ(holder->videoMaxBitrateBps(), 0);
    holder->createOffer();
    ASSERT_TRUE(log.waitFor(c.wantLog, 1, kWait));
    const webrtc::RtpParameters parameters = holder->videoSender()->GetParameters();
    ASSERT_FALSE(parameters.encodings.empty());
    for (const auto& encoding : parameters.encodings) {
      EXPECT_EQ(encoding.max_bitrate_bps, c.maxBps);
      EXPECT_EQ(encoding.min_bitrate_bps, c.wantMin);
      EXPECT_EQ(encoding.scale_resolution_down_by, std::max(c.scale, 1.0));
      if (c.maxFps > 0) {
        EXPECT_EQ(encoding.max_framerate, c.maxFps);
      }
    }
    EXPECT_EQ(parameters.degradation_preference.has_value(), c.screen);
    EXPECT_EQ(holder->videoMaxBitrateBps(), c.maxBps);
    EXPECT_EQ(holder->videoMinBitrateBps(), c.wantMin);
    release(holder, a_);
  }
}

TEST_F(PeerHolderTest, ScreenCapOfZeroLeavesTheEncodingsAlone) {
  LogCapture log;
  holderA_ = makeHolder(a_, "userB", relayA_, true);
  ASSERT_TRUE(ApplyLocalOffer(*holderA_));
  holderA_->setScreenSendCap(0, 10);
  EXPECT_FALSE(holderA_->screenSender()->GetParameters().encodings.front().max_bitrate_bps);
  EXPECT_TRUE(log.contains("PeerHolder [userB]: screen send cap 0kbps @10fps"));
  holderA_->setScreenSendCap(1500000, 0);
  EXPECT_EQ(holderA_->screenSender()->GetParameters().encodings.front().max_bitrate_bps, 1500000);
  EXPECT_EQ(holderA_->screenSender()->GetParameters().encodings.front().min_bitrate_bps, 30000);
  EXPECT_EQ(holderA_->screenMaxBitrateBps(), 1500000);
}

// Both sides on the SDK's own video encoders and decoders.
class SdkCodecPeerHolderTest : public PeerHolderTest {
 protected:
  void SetUp() override {
    a_.sdkCodecs = true;
    b_.sdkCodecs = true;
    PeerHolderTest::SetUp();
  }
};

// This libwebrtc has no per-encoding key-frame flag: a request goes through
// the sender's source to the SDK encoder, which answers with a key frame.
TEST_F(SdkCodecPeerHolderTest, KeyFrameRequestOnTheSenderBringsAKeyFrameToTheReceiver) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  ASSERT_TRUE(call(false));
  startCamera();
  ASSERT_TRUE(WaitUntil([&] { return KeyFramesDecoded(*holderB_) >= 1; }, kWait));
  LogCapture log;
  for (int request = 0; request < 3; ++request) {
    const uint64_t before = KeyFramesDecoded(*holderB_);
    internal::RequestKeyFrame(holderA_->videoSender().get(), "test/video");
    EXPECT_TRUE(WaitUntil([&] { return KeyFramesDecoded(*holderB_) > before; }, kWait))
        << "request " << request;
  }
  EXPECT_TRUE(log.contains("test/video: key frame requested"));
  // A sender without a track cannot be asked.
  holderA_->setLocalVideoSendEnabled(false);
  internal::RequestKeyFrame(holderA_->videoSender().get(), "test/none");
  EXPECT_TRUE(log.contains("test/none: key frame request failed: no video track"));
}

TEST(FlexfecSdpLinesTest, SummarisesTheFlexfecPayloadType) {
  struct Case {
    std::string sdp;
    std::string want;
  };
  const Case cases[] = {
      {"v=0\r\na=rtpmap:96 VP8/90000\r\n", ""},
      {"a=rtpmap:35 flexfec-03/90000\r\na=rtcp-fb:35 x-orvan-rtxfec\r\n",
       "flexfec-03 pt=35 rtcp-fb: [x-orvan-rtxfec] x-orvan-rtxfec=yes"},
      {"a=rtpmap:35 flexfec-03/90000\r\na=fmtp:35 repair-window=10000000\r\n",
       "flexfec-03 pt=35 rtcp-fb: (none) x-orvan-rtxfec=no"},
      {"a=rtpmap:96 VP8/90000\na=rtpmap:49 flexfec-03/90000\na=rtcp-fb:49 transport-cc\n"
       "a=rtcp-fb:49 nack",
       "flexfec-03 pt=49 rtcp-fb: [transport-cc] [nack] x-orvan-rtxfec=no"},
  };
  for (const Case& c : cases) EXPECT_EQ(FlexfecSdpLines(c.sdp), c.want) << c.sdp;
}

}  // namespace
}  // namespace orvan::test
