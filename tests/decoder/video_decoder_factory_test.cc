// Choosing decoders: the remote software switch, the fallback wrapper over
// its candidates, and the libwebrtc decoder factory's formats and decoders.
#include "streaming/video_decoder_factory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "encoder/webrtc_video_encoder_factory.h"
#include "internal/sdk_runtime.h"
#include "platform/codec_support.h"
#include "platform/hw_video_decoder.h"
#include "streaming/video_decoder_fallback_wrapper.h"
#include "streaming/webrtc_hw_video_decoder.h"
#include "support/log_capture.h"

namespace orvan::test {
namespace {

using internal::FallbackDecoderWrapper;
using internal::IVideoDecoder;

constexpr int kConfigVersion = 7;
constexpr int kVp8CodecId = 139;  // FFmpeg's VP8

class RemoteSoftwareSwitch : public ::testing::Test {
 protected:
  void set(std::optional<bool> forced) {
    internal::SdkRuntime::instance().setRemoteConfigVersion(kConfigVersion);
    internal::SdkRuntime::instance().setRemoteSoftwareDecoder(forced);
  }
  void TearDown() override {
    internal::SdkRuntime::instance().setRemoteSoftwareDecoder(std::nullopt);
    internal::SdkRuntime::instance().setRemoteConfigVersion(0);
  }
};

using CreateVideoDecoderTest = RemoteSoftwareSwitch;

TEST_F(CreateVideoDecoderTest, RemoteSwitchForcesSoftwareOnlyWhenTrue) {
  const std::optional<bool> settings[] = {std::nullopt, false, true};
  for (std::optional<bool> forced : settings) {
    SCOPED_TRACE(forced ? (*forced ? "true" : "false") : "absent");
    set(forced);
    for (int codec : {internal::kVideoCodecIdH264, internal::kVideoCodecIdHevc}) {
      LogCapture log;
      std::string reason = "unchanged";
      std::unique_ptr<IVideoDecoder> decoder = internal::createVideoDecoder(codec, nullptr, &reason);
      if (forced.value_or(false)) {
        EXPECT_EQ(decoder, nullptr);
        EXPECT_EQ(reason, "forced by remote config (version 7)");
        EXPECT_TRUE(log.contains("[VideoDecoderFactory] 远程配置要求强制软解（config version=7），跳过平台硬解码器"));
        continue;
      }
      ASSERT_NE(decoder, nullptr);
      EXPECT_EQ(reason, "unchanged");
      EXPECT_STREQ(decoder->name(), "FallbackDecoder(none)");
      ASSERT_TRUE(decoder->init(codec, 320, 240, nullptr, 0));
      EXPECT_STREQ(decoder->name(), "VideoToolbox");
      EXPECT_TRUE(decoder->emitsInDecodeOrder());
      EXPECT_STREQ(decoder->fallbackReason(), "");
    }
  }
  // A null reason is allowed.
  EXPECT_EQ(internal::createVideoDecoder(internal::kVideoCodecIdH264, nullptr, nullptr), nullptr);
}

TEST_F(CreateVideoDecoderTest, OtherCodecsGetNoDecoder) {
  std::string reason = "unchanged";
  EXPECT_EQ(internal::createVideoDecoder(kVp8CodecId, nullptr, &reason), nullptr);
  EXPECT_EQ(reason, "unchanged");
}

// A candidate that records what the wrapper does with it.
class ScriptedDecoder : public IVideoDecoder {
 public:
  struct Journal {
    std::vector<std::string> calls;
  };
  ScriptedDecoder(std::string name, bool initSucceeds, Journal& journal)
      : name_(std::move(name)), initSucceeds_(initSucceeds), journal_(journal) {}
  ~ScriptedDecoder() override { note("destroyed"); }

  bool init(int, int, int, const uint8_t*, int) override {
    note(frameCallback_ ? "init with callback" : "init without callback");
    return initSucceeds_;
  }
  bool decode(const uint8_t*, int size, int64_t) override {
    note("decode");
    return size > 0;
  }
  void release() override { note("release"); }
  void setAsyncOutput(bool enabled) override { note(enabled ? "async" : "sync"); }
  const char* name() const override { return name_.c_str(); }

 private:
  void note(const std::string& what) { journal_.calls.push_back(name_ + " " + what); }
  std::string name_;
  bool initSucceeds_;
  Journal& journal_;
};

TEST(FallbackDecoderWrapperTest, WithoutCandidatesNothingInitialises) {
  LogCapture log;
  FallbackDecoderWrapper wrapper({});
  EXPECT_FALSE(wrapper.init(internal::kVideoCodecIdH264, 0, 0, nullptr, 0));
  EXPECT_STREQ(wrapper.fallbackReason(), "no decoder candidates");
  EXPECT_STREQ(wrapper.name(), "FallbackDecoder(none)");
  EXPECT_TRUE(log.contains("FallbackDecoder: all candidates failed"));
  const uint8_t unit[] = {0, 0, 1, 0x65};
  EXPECT_FALSE(wrapper.decode(unit, sizeof(unit), 0));
  EXPECT_FALSE(wrapper.emitsInDecodeOrder());
  EXPECT_FALSE(wrapper.needsSoftwareFallback());
}

TEST(FallbackDecoderWrapperTest, FallsBackToTheNextCandidateWhenTheFirstFailsInit) {
  // The platform decoder refuses a record without parameter sets.
  const uint8_t emptyAvcC[] = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE0, 0};
  ScriptedDecoder::Journal journal;
  std::vector<std::unique_ptr<IVideoDecoder>> candidates;
  candidates.push_back(std::make_unique<internal::VTVideoDecoder>());
  candidates.push_back(std::make_unique<ScriptedDecoder>("Software", true, journal));
  LogCapture log;
  {
    FallbackDecoderWrapper wrapper(std::move(candidates));
    wrapper.setFrameCallback([](std::shared_ptr<IVideoFrame>) {});
    ASSERT_TRUE(wrapper.init(internal::kVideoCodecIdH264, 0, 0, emptyAvcC, sizeof(emptyAvcC)));
    EXPECT_STREQ(wrapper.name(), "Software");
    EXPECT_STREQ(wrapper.fallbackReason(), "VideoToolbox init failed");
    EXPECT_TRUE(log.contains("FallbackDecoder: VideoToolbox init failed, trying next"));
    EXPECT_TRUE(log.contains("FallbackDecoder: using Software"));
    EXPECT_TRUE(log.contains("FallbackDecoder: fallback reason: VideoToolbox init failed"));
    const uint8_t unit[] = {0, 0, 1, 0x65};
    EXPECT_TRUE(wrapper.decode(unit, sizeof(unit), 0));
    wrapper.setAsyncOutput(true);
    wrapper.release();
    EXPECT_STREQ(wrapper.name(), "FallbackDecoder(none)");
  }
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"Software init with callback", "Software decode",
                                                     "Software async", "Software release", "Software release",
                                                     "Software destroyed"}));
}

TEST(FallbackDecoderWrapperTest, ReportsEveryFailedCandidateAndDestroysThemInReverse) {
  ScriptedDecoder::Journal journal;
  std::vector<std::unique_ptr<IVideoDecoder>> candidates;
  candidates.push_back(std::make_unique<ScriptedDecoder>("A", false, journal));
  candidates.push_back(nullptr);
  candidates.push_back(std::make_unique<ScriptedDecoder>("B", false, journal));
  {
    FallbackDecoderWrapper wrapper(std::move(candidates));
    EXPECT_FALSE(wrapper.init(internal::kVideoCodecIdHevc, 0, 0, nullptr, 0));
    EXPECT_STREQ(wrapper.fallbackReason(), "A, B init failed");
    EXPECT_STREQ(wrapper.name(), "FallbackDecoder(none)");
  }
  EXPECT_EQ(journal.calls,
            (std::vector<std::string>{"A init without callback", "A release", "B init without callback",
                                      "B release", "A release", "B release", "B destroyed", "A destroyed"}));
}

using PlatformDecoderFactoryTest = RemoteSoftwareSwitch;

TEST_F(PlatformDecoderFactoryTest, AdvertisesTheEnabledCodecsInOrder) {
  ASSERT_TRUE(internal::PlatformSupportsH265());
  auto factory = internal::CreatePlatformVideoDecoderFactory({"H265", "VP8", "H264"});
  // H.264: every format the SDK encoder offers (Baseline, Constrained Baseline
  // and Main in both packetization modes), so that an answer lists every
  // H.264 format the same peer connection may send.
  std::vector<webrtc::SdpVideoFormat> expected{webrtc::SdpVideoFormat("H265")};
  for (const char* profile : {"42001f", "42e01f", "4d001f"}) {
    for (const char* mode : {"1", "0"}) {
      expected.emplace_back("H264", webrtc::SdpVideoFormat::Parameters{{"profile-level-id", profile},
                                                                       {"level-asymmetry-allowed", "1"},
                                                                       {"packetization-mode", mode}});
    }
  }
  EXPECT_EQ(factory->GetSupportedFormats(), expected);
  EXPECT_EQ(internal::CreateWebRTCVideoEncoderFactory({"H264"})->GetSupportedFormats(),
            std::vector<webrtc::SdpVideoFormat>(expected.begin() + 1, expected.end()));
  EXPECT_TRUE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("h265"), false).is_supported);
  EXPECT_TRUE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("H264"), true).is_supported);
  EXPECT_FALSE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("H264"), false).is_power_efficient);
  EXPECT_FALSE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("VP8"), false).is_supported);
  EXPECT_EQ(internal::CreatePlatformVideoDecoderFactory({"h264"})->GetSupportedFormats().size(), 6u);
}

TEST_F(PlatformDecoderFactoryTest, H265IsNotOfferedWhileSoftwareDecodingIsForced) {
  set(true);
  auto factory = internal::CreatePlatformVideoDecoderFactory({"H265", "H264"});
  const std::vector<webrtc::SdpVideoFormat> formats = factory->GetSupportedFormats();
  ASSERT_EQ(formats.size(), 6u);
  for (const auto& format : formats) EXPECT_EQ(format.name, "H264");
  EXPECT_FALSE(factory->QueryCodecSupport(webrtc::SdpVideoFormat("H265"), false).is_supported);
}

TEST_F(PlatformDecoderFactoryTest, CreatesPlatformDecodersForH264AndH265AndBuiltInOnesOtherwise) {
  auto factory = internal::CreatePlatformVideoDecoderFactory({"H265"});
  webrtc::VideoDecoder::Settings settings;
  settings.set_max_render_resolution({320, 240});
  settings.set_codec_type(webrtc::kVideoCodecH264);

  // H.264 even when not enabled: the platform decoder with libwebrtc's software one behind it.
  std::unique_ptr<webrtc::VideoDecoder> h264 = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(dynamic_cast<internal::WebRtcHwVideoDecoder*>(h264.get()), nullptr);
  ASSERT_TRUE(h264->Configure(settings));
  EXPECT_EQ(h264->GetDecoderInfo().implementation_name, "VideoToolbox");
  EXPECT_TRUE(h264->GetDecoderInfo().is_hardware_accelerated);

  // libwebrtc has no software H.265 decoder: the adapter alone.
  std::unique_ptr<webrtc::VideoDecoder> h265 = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("H265"));
  ASSERT_NE(dynamic_cast<internal::WebRtcHwVideoDecoder*>(h265.get()), nullptr);

  settings.set_codec_type(webrtc::kVideoCodecVP8);
  std::unique_ptr<webrtc::VideoDecoder> vp8 = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("VP8"));
  ASSERT_NE(vp8, nullptr);
  EXPECT_TRUE(vp8->Configure(settings));
  EXPECT_EQ(vp8->GetDecoderInfo().implementation_name, "libvpx");

  EXPECT_EQ(factory->CreateVideoDecoder(webrtc::SdpVideoFormat("AV1")), nullptr);
}

TEST(PlatformEncoderFactoryTest, OffersTheSdkH264Encoder) {
  auto factory = internal::CreatePlatformVideoEncoderFactory();
  const auto formats = factory->GetSupportedFormats();
  ASSERT_FALSE(formats.empty());
  for (const auto& format : formats) EXPECT_EQ(format.name, "H264");
}

}  // namespace
}  // namespace orvan::test
