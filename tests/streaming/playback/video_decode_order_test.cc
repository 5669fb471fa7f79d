// The video decode thread on its own, over the packets of a real H.264 file:
// the decoder order (platform, software, platform again) with a platform
// decoder made by the test, reordering of a decoder that gives frames out in
// decode order, and the early drop of pictures behind the audio clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/video_frame.h"
#include "streaming/playback/test_media.h"
#include "streaming/playback/video_decode_thread.h"
#include "streaming/video_decoder_factory.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace orvan::internal {
namespace {

using namespace std::chrono_literals;

class FakeHost : public IDecodeHost {
 public:
  bool stopRequested() const override { return stop; }
  int rotation() const override { return 0; }
  void onVideoDecoderOpened(const std::string& n, bool p, const std::string& note) override {
    std::lock_guard<std::mutex> lock(mutex);
    name = n;
    platform = p;
    fallbackNote = note;
  }
  void onVideoFrameDecoded() override {}
  void waitWhilePaused() override {}
  void onAudioDecoded(int, int) override {}
  std::shared_ptr<IPreviewPlayer> previewPlayer() const override { return nullptr; }
  double playbackRate() const override { return 1.0; }
  double masterClock() const override { return audio; }
  bool hasVideo() const override { return true; }
  double audioClock() const override { return audio; }
  double presentedPts() const override { return -1; }
  void startExternalClock(double, int) override {}
  void deliverAudio(const AudioFrame&) override {}

  std::atomic<bool> stop{false};
  std::atomic<double> audio{std::nan("")};
  std::mutex mutex;
  std::string name, fallbackNote;
  bool platform = false;
};

// A platform decoder that "decodes" each unit into a small picture stamped
// with the unit's time, in decode order (as a hardware decoder without
// reordering does), or that fails to start.
class FakePlatformDecoder : public IVideoDecoder {
 public:
  explicit FakePlatformDecoder(bool starts) : starts_(starts) {}
  bool init(int, int, int, const uint8_t*, int) override { return starts_; }
  bool decode(const uint8_t*, int, int64_t ptsNs) override {
    static const uint8_t plane[16 * 16] = {};
    frameCallback_(VideoFrameFactory::createI420Frame(16, 16, plane, 16, plane, 8, plane, 8, ptsNs, 0));
    return true;
  }
  void release() override {}
  const char* name() const override { return "FakeVA"; }
  const char* fallbackReason() const override { return starts_ ? "" : "no VA-API device"; }
  bool emitsInDecodeOrder() const override { return true; }

 private:
  bool starts_;
};

class VideoDecodeOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ASSERT_EQ(test::MakeTestFile(dir_->file("clip.mp4"), 3.0), "");
    // B-frames: decode order differs from presentation order.
    std::string out;
    ASSERT_EQ(test::RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 "
                               "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p " +
                                   test::ShellQuote(dir_->file("bframes.mp4")) + " 2>&1",
                               out),
              0)
        << out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Queues every video packet of the file and the end marker; `codec`, when
  // given, replaces the stream's codec id in the parameters the decoders see.
  void QueueFile(const char* name = "clip.mp4", AVCodecID codec = AV_CODEC_ID_NONE) {
    AVFormatContext* input = nullptr;
    ASSERT_EQ(avformat_open_input(&input, dir_->file(name).c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(video, 0);
    AVCodecParameters* params = input->streams[video]->codecpar;
    if (codec != AV_CODEC_ID_NONE) params->codec_id = codec;
    codecs_.set(video, params, input->streams[video]->time_base);
    queue_.setTimeBase(input->streams[video]->time_base);
    AVPacket* packet = av_packet_alloc();
    int64_t previous = AV_NOPTS_VALUE;
    while (av_read_frame(input, packet) >= 0) {
      if (packet->stream_index == video) {
        if (previous != AV_NOPTS_VALUE && packet->pts < previous) reordered_ = true;
        previous = packet->pts;
        queue_.put(packet);
        ++packets_;
      }
      av_packet_unref(packet);
    }
    packet->stream_index = video;
    queue_.put(packet);  // the end marker
    av_packet_free(&packet);
    avformat_close_input(&input);
  }

  // Runs the thread until `count` pictures came or nothing more comes. The
  // first picture may take seconds on a loaded machine (a decoder thread per
  // core starts first, and frame threads fill before one comes out).
  std::vector<double> Decode(VideoDecodeThread& thread, size_t count) {
    std::vector<double> shown;
    thread.start(false);
    auto last = std::chrono::steady_clock::now();
    while (shown.size() < count && std::chrono::steady_clock::now() - last < (shown.empty() ? 10s : 1s)) {
      DecodedFrame frame;
      if (!frames_.front(queue_.serial(), &frame)) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      shown.push_back(frame.pts);
      const IVideoFrame& f = *frame.frame;
      numbers_.push_back(f.dataY() == nullptr ? -1 : test::ReadFrameNumber(f.dataY(), f.strideY(), f.width(), f.height()));
      frames_.popFront(frame.serial, nullptr);
      last = std::chrono::steady_clock::now();
    }
    host_.stop = true;
    queue_.abort();
    thread.join();
    return shown;
  }

  static test::TempDir* dir_;
  FakeHost host_;
  AvPacketQueue queue_;
  StreamCodecs codecs_;
  DecodedFrameQueue frames_;
  AccurateSeekCut cut_;
  int packets_ = 0;
  std::vector<int> numbers_;  // the time code painted on each picture shown, -1 unreadable
  bool reordered_ = false;  // packets come in decode order, not presentation order
};
test::TempDir* VideoDecodeOrderTest::dir_ = nullptr;

bool Ascending(const std::vector<double>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (!(v[i] > v[i - 1])) return false;
  return true;
}

TEST_F(VideoDecodeOrderTest, WithoutAPlatformDecoderTheSoftwareDecoderPlaysEveryPictureAndSaysWhy) {
  struct Case {
    bool made;      // the factory makes a decoder
    bool starts;    // which starts
    std::string reason;
    std::string note;
  };
  const std::vector<Case> cases = {
      {false, false, "", "no platform hardware decoder for h264"},
      {false, false, "forced by remote config (version 3)", "forced by remote config (version 3)"},
      {true, false, "", "no VA-API device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    host_.stop = false;
    queue_.flush();
    queue_.clearAbort();
    packets_ = 0;
    QueueFile();
    VideoDecodeThread thread(host_, queue_, codecs_, frames_, cut_);
    thread.setPlatformDecoderFactory([&](int, void*, std::string* reason) -> std::unique_ptr<IVideoDecoder> {
      *reason = c.reason;
      return c.made ? std::make_unique<FakePlatformDecoder>(c.starts) : nullptr;
    });
    const std::vector<double> shown = Decode(thread, packets_);
    EXPECT_EQ(static_cast<int>(shown.size()), packets_);
    EXPECT_TRUE(Ascending(shown));
    std::lock_guard<std::mutex> lock(host_.mutex);
    EXPECT_EQ(host_.name, "FFmpeg-h264");
    EXPECT_FALSE(host_.platform);
    EXPECT_EQ(host_.fallbackNote, c.note);
  }
}

TEST_F(VideoDecodeOrderTest, APlatformDecoderInDecodeOrderIsReorderedByTime) {
  QueueFile("bframes.mp4");
  ASSERT_TRUE(reordered_) << "the file has no B-frames";
  VideoDecodeThread thread(host_, queue_, codecs_, frames_, cut_);
  thread.setPlatformDecoderFactory([](int, void*, std::string*) { return std::make_unique<FakePlatformDecoder>(true); });
  const std::vector<double> shown = Decode(thread, packets_);
  // Every unit gave a picture; the last ones come with the end marker.
  EXPECT_EQ(static_cast<int>(shown.size()), packets_);
  EXPECT_TRUE(Ascending(shown));
  std::lock_guard<std::mutex> lock(host_.mutex);
  EXPECT_EQ(host_.name, "FakeVA");
  EXPECT_TRUE(host_.platform);
}

TEST_F(VideoDecodeOrderTest, PicturesBehindTheAudioClockAreDroppedAtMostFiveInARow) {
  QueueFile();
  host_.audio = 5.0;  // every picture of the 3 s file is behind, by less than 10 s
  VideoDecodeThread thread(host_, queue_, codecs_, frames_, cut_);
  thread.setPlatformDecoderFactory([](int, void*, std::string*) { return nullptr; });
  const std::vector<double> shown = Decode(thread, packets_);
  ASSERT_GE(shown.size(), 5u);
  // 25 fps: a gap of n frame times means n - 1 dropped.
  int longest = 0, dropped = 0;
  for (size_t i = 1; i < shown.size(); ++i) {
    const int gap = static_cast<int>(std::lround((shown[i] - shown[i - 1]) * 25));
    longest = std::max(longest, gap - 1);
    dropped += gap - 1;
  }
  EXPECT_EQ(longest, VideoDecodeThread::kMaxEarlyDrops);
  EXPECT_GT(dropped, packets_ / 2) << "late pictures are dropped while more wait";
}

// The SDK's decoder (createVideoDecoder: over VA-API where a device exists,
// else in software behind the same interface) for a codec the test names,
// decoding it as H.264.
class SdkDecoderAsPlatform : public IVideoDecoder {
 public:
  SdkDecoderAsPlatform() : decoder_(createVideoDecoder(kVideoCodecIdH264, nullptr, nullptr)) {}
  bool made() const { return decoder_ != nullptr; }
  bool init(int, int width, int height, const uint8_t* extradata, int size) override {
    return decoder_->init(kVideoCodecIdH264, width, height, extradata, size);
  }
  bool decode(const uint8_t* data, int size, int64_t ptsNs) override { return decoder_->decode(data, size, ptsNs); }
  void release() override { decoder_->release(); }
  void flush() override { decoder_->flush(); }
  void drain() override { decoder_->drain(); }
  const char* name() const override { return decoder_->name(); }
  bool emitsInDecodeOrder() const override { return decoder_->emitsInDecodeOrder(); }
  void setFrameCallback(VideoFrameCallback callback) override { decoder_->setFrameCallback(std::move(callback)); }

 private:
  std::unique_ptr<IVideoDecoder> decoder_;
};

// A codec id of this FFmpeg with no decoder; AV_CODEC_ID_NONE when every one tried has one.
AVCodecID CodecFFmpegCannotDecode() {
  for (const char* name : {"vvc", "avs3", "evc", "lcevc"}) {
    const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name);
    if (d != nullptr && avcodec_find_decoder(d->id) == nullptr) return d->id;
  }
  return AV_CODEC_ID_NONE;
}

// FFmpeg has no decoder for the stream: after the platform decoder failed to
// start and no software decoder exists, the platform decoder is asked once
// more, and its pictures are shown as they come (the stream has no B-frames,
// so that is their order).
TEST_F(VideoDecodeOrderTest, ACodecFFmpegCannotDecodeGoesToThePlatformDecoderOnceMore) {
  const AVCodecID unknown = CodecFFmpegCannotDecode();
  if (unknown == AV_CODEC_ID_NONE) GTEST_SKIP() << "this FFmpeg decodes every codec tried";
  QueueFile("clip.mp4", unknown);
  std::vector<int> asked;  // the codec id of each platform request
  VideoDecodeThread thread(host_, queue_, codecs_, frames_, cut_);
  thread.setPlatformDecoderFactory([&](int codec, void*, std::string*) -> std::unique_ptr<IVideoDecoder> {
    asked.push_back(codec);
    if (asked.size() == 1) return std::make_unique<FakePlatformDecoder>(false);
    auto sdk = std::make_unique<SdkDecoderAsPlatform>();
    return sdk->made() ? std::move(sdk) : nullptr;
  });
  const std::vector<double> shown = Decode(thread, packets_);
  EXPECT_EQ(asked, (std::vector<int>{unknown, unknown})) << "platform, (no software), platform again";
  EXPECT_EQ(static_cast<int>(shown.size()), packets_);
  EXPECT_TRUE(Ascending(shown));
  ASSERT_EQ(numbers_.size(), shown.size());
  for (size_t i = 0; i < numbers_.size(); ++i) ASSERT_EQ(numbers_[i], static_cast<int>(i)) << "picture " << i;
  std::lock_guard<std::mutex> lock(host_.mutex);
  EXPECT_TRUE(host_.platform);
  EXPECT_NE(host_.name.rfind("FFmpeg-", 0), 0u);
  EXPECT_EQ(host_.fallbackNote, "") << "the last resort leaves no fallback note";
}

}  // namespace
}  // namespace orvan::internal
