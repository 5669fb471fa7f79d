// Two real peer connections over 127.0.0.1 with XOR scrambling on both
// sides: video decodes with the same key and never with another.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "rtc/call_codecs.h"
#include "streaming/frame_crypto.h"
#include "rtc/rtc_runtime.h"
#include "streaming/gradient_video.h"
#include "support/sanitizers.h"
#include "support/loopback_peers.h"

namespace orvan::test {
namespace {

constexpr char kSenderKey[] = "5ac3177e9b204d61";
constexpr char kOtherKey[] = "0123456789abcdef";
// Frames the receiver must get through its decryptor before a run counts.
constexpr int kFramesToJudge = 20;

// Passes frames to the decryptor the receiver was given, counting them.
class CountingDecryptor : public webrtc::FrameDecryptorInterface {
 public:
  explicit CountingDecryptor(rtc::scoped_refptr<webrtc::FrameDecryptorInterface> inner)
      : inner_(std::move(inner)) {}
  Result Decrypt(cricket::MediaType type, const std::vector<uint32_t>& csrcs,
                 rtc::ArrayView<const uint8_t> additional, rtc::ArrayView<const uint8_t> in,
                 rtc::ArrayView<uint8_t> out) override {
    if (type == cricket::MEDIA_TYPE_VIDEO) ++videoFrames;
    return inner_->Decrypt(type, csrcs, additional, in, out);
  }
  size_t GetMaxPlaintextByteSize(cricket::MediaType type, size_t size) override {
    return inner_->GetMaxPlaintextByteSize(type, size);
  }
  std::atomic<int> videoFrames{0};

 private:
  const rtc::scoped_refptr<webrtc::FrameDecryptorInterface> inner_;
};

struct CallResult {
  bool connected = false;
  int decrypted = 0;  // video frames through the receiver's decryptor
  int decoded = 0;
  int gradient = 0;  // decoded frames that show the source picture
};

class EncryptedCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = internal::AcquireRtcRuntime(AUDIO_SOURCE_MICROPHONE, "", true, false);
    ASSERT_NE(runtime_, nullptr);
  }
  void TearDown() override {
    vp8Factory_ = nullptr;
    runtime_.reset();
  }

  // A factory on the runtime's threads whose only video codec is VP8.
  webrtc::PeerConnectionFactoryInterface& vp8Factory() {
    vp8Factory_ = webrtc::CreatePeerConnectionFactory(
        runtime_->networkThread(), runtime_->workerThread(),
        runtime_->signalingThread(), nullptr, internal::CreateCallAudioEncoderFactory(),
        internal::CreateCallAudioDecoderFactory(), internal::CreateCallVideoEncoderFactory({"VP8"}),
        webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
    return *vp8Factory_;
  }

  // Caller sends the gradient video scrambled with `senderKey`; the callee
  // restores with `receiverKey` once negotiation is done.
  CallResult runCall(webrtc::PeerConnectionFactoryInterface& factory, const char* senderKey,
                     const char* receiverKey, const std::string& codec,
                     bool expectPicture) {
    CallResult result;
    UseLoopbackOnly(factory);
    auto source = rtc::make_ref_counted<GradientVideoSource>();
    auto track = factory.CreateVideoTrack("video0", source.get());
    auto caller = MakeLoopbackPeer(factory);
    auto callee = MakeLoopbackPeer(factory);
    if (!caller || !callee || !track) return result;
    auto added = caller->pc->AddTrack(track, {"s"});
    if (!added.ok()) return result;
    auto sender = added.value();
    auto parameters = sender->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    sender->SetParameters(parameters);
    EXPECT_TRUE(internal::AttachXorEncryptor(sender, senderKey, "test/video"));

    result.connected = !Negotiate(*caller, *callee, *runtime_->signalingThread()).empty();
    GradientSink sink;
    rtc::scoped_refptr<CountingDecryptor> counter;
    if (result.connected) {
      std::string sdp;
      caller->pc->remote_description()->ToString(&sdp);
      EXPECT_NE(sdp.find(codec + "/90000"), std::string::npos) << sdp;
      auto receiver = callee->pc->GetTransceivers().front()->receiver();
      EXPECT_TRUE(internal::AttachXorDecryptor(receiver, receiverKey, "test/video"));
      counter = rtc::make_ref_counted<CountingDecryptor>(receiver->GetFrameDecryptor());
      receiver->SetFrameDecryptor(counter);
      auto remote = static_cast<webrtc::VideoTrackInterface*>(receiver->track().get());
      remote->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
      source->start();
      // A picture is judged only once the receiver had the frames to show it.
      WaitUntil([&] { return counter->videoFrames >= kFramesToJudge; }, kPeerWait);
      if (expectPicture) WaitUntil([&] { return sink.gradientFrames >= kFramesToJudge / 2; }, kPeerWait);
      source->stop();
      remote->RemoveSink(&sink);
    }
    caller->pc->Close();
    callee->pc->Close();
    result.decrypted = counter ? counter->videoFrames.load() : 0;
    result.decoded = sink.frames;
    result.gradient = sink.gradientFrames;
    return result;
  }

  std::shared_ptr<internal::RtcStack> runtime_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> vp8Factory_;
};

TEST_F(EncryptedCallTest, H264WithTheSameKeyDecodesThroughTheSharedRuntime) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  const CallResult call = runCall(*runtime_->factory(), kSenderKey, kSenderKey, "H264", true);
  ASSERT_TRUE(call.connected);
  EXPECT_GE(call.gradient, kFramesToJudge / 2);
}

TEST_F(EncryptedCallTest, H264WithAnotherKeyShowsNoPicture) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  const CallResult call = runCall(*runtime_->factory(), kSenderKey, kOtherKey, "H264", false);
  ASSERT_TRUE(call.connected);
  EXPECT_GE(call.decrypted, kFramesToJudge);  // media did arrive
  EXPECT_EQ(call.gradient, 0);
}

TEST_F(EncryptedCallTest, Vp8WithTheSameKeyDecodes) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  const CallResult call = runCall(vp8Factory(), kSenderKey, kSenderKey, "VP8", true);
  ASSERT_TRUE(call.connected);
  EXPECT_GE(call.gradient, kFramesToJudge / 2);
}

TEST_F(EncryptedCallTest, Vp8WithAnotherKeyShowsNoPicture) {
  ORVAN_SKIP_REAL_CALL_UNDER_TSAN();
  const CallResult call = runCall(vp8Factory(), kSenderKey, kOtherKey, "VP8", false);
  ASSERT_TRUE(call.connected);
  EXPECT_GE(call.decrypted, kFramesToJudge);
  EXPECT_EQ(call.gradient, 0);
}

}  // namespace
}  // namespace orvan::test
