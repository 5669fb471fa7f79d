// A call's video encoders are told at most the cores this process may run on,
// whatever libwebrtc counted on the machine.
#include "rtc/call_codecs.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "api/video_codecs/video_codec.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "platform/codec_threads.h"

namespace orvan::internal {
namespace {

// Records the cores its InitEncode was told.
class CoresRecordingEncoder : public webrtc::VideoEncoder {
 public:
  explicit CoresRecordingEncoder(int* cores) : cores_(cores) {}
  int32_t InitEncode(const webrtc::VideoCodec*, const Settings& settings) override {
    *cores_ = settings.number_of_cores;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override { return {}; }

 private:
  int* const cores_;
};

// The cores an encoder made for a call is initialised with when libwebrtc
// offers `offered`, asked on the calling thread (whose affinity counts).
int CoresGiven(int offered) {
  int cores = -1;
  std::unique_ptr<webrtc::VideoEncoder> encoder = LimitToUsableCores(std::make_unique<CoresRecordingEncoder>(&cores));
  webrtc::VideoCodec codec;
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), offered, 1200);
  EXPECT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
  return cores;
}

TEST(CallVideoEncoderTest, IsToldAtMostTheCoresTheProcessMayRunOn) {
  EXPECT_EQ(LimitToUsableCores(nullptr), nullptr);
  const int usable = UsableCpuCount();
  ASSERT_GE(usable, 1);
  struct Case {
    int offered;
    int told;
  };
  const Case cases[] = {{1, 1}, {usable, usable}, {usable + 64, usable}};
  for (const Case& c : cases) EXPECT_EQ(CoresGiven(c.offered), c.told) << "offered " << c.offered;

  // Confined to one core (taskset, a container's cpuset), as the thread that
  // initialises the encoder sees it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  int confined = -1;
  bool pinned = false;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    if (pinned) confined = CoresGiven(64);
  }).join();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(confined, 1);
}

}  // namespace
}  // namespace orvan::internal
