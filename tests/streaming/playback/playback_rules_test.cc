// The packet queue, the puller's reconnect and size reports, source
// classification and the platform address, without any media.
#include <gtest/gtest.h>

#include <thread>

#include "streaming/playback/av_packet_queue.h"
#include "streaming/playback/pull_source.h"
#include "streaming/playback/puller_interface.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvan::internal {
namespace {

AVPacket* Packet(int size, int64_t duration) {
  AVPacket* p = av_packet_alloc();
  if (size > 0) av_new_packet(p, size);
  p->duration = duration;
  return p;
}

TEST(AvPacketQueueTest, TotalsSerialAndAbortFollowTheQueuedPackets) {
  AvPacketQueue queue;
  EXPECT_EQ(queue.durationMs(), 0) << "no time base yet";
  queue.setTimeBase({1, 1000});
  AVPacket* a = Packet(100, 40);
  AVPacket* marker = Packet(0, 7);
  ASSERT_TRUE(queue.put(a));
  ASSERT_TRUE(queue.put(marker));
  EXPECT_EQ(queue.nbPackets(), 2);
  EXPECT_EQ(queue.sizeBytes(), 100);
  EXPECT_EQ(queue.durationMs(), 47) << "the end marker counts its duration and no bytes";
  queue.flush();
  EXPECT_EQ(queue.nbPackets(), 0);
  EXPECT_EQ(queue.sizeBytes(), 0);
  EXPECT_EQ(queue.durationMs(), 0);
  EXPECT_EQ(queue.serial(), 1);
  ASSERT_TRUE(queue.put(a));
  AVPacket* out = nullptr;
  int serial = -1;
  ASSERT_TRUE(queue.get(&out, false, &serial));
  EXPECT_EQ(serial, 1);
  EXPECT_EQ(out->size, 100);
  av_packet_free(&out);
  EXPECT_FALSE(queue.get(&out, false)) << "empty and not waiting";
  ASSERT_TRUE(queue.put(a));
  queue.abort();
  EXPECT_FALSE(queue.get(&out, true)) << "aborted, although a packet is queued";
  EXPECT_FALSE(queue.put(a));
  av_packet_free(&a);
  av_packet_free(&marker);
}

TEST(AvPacketQueueTest, BlockingGetEndsOnPutAndOnAbort) {
  AvPacketQueue queue;
  AVPacket* out = nullptr;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AVPacket* p = Packet(10, 1);
    queue.put(p);
    av_packet_free(&p);
  });
  EXPECT_TRUE(queue.get(&out, true));
  av_packet_free(&out);
  producer.join();
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.abort();
  });
  EXPECT_FALSE(queue.get(&out, true));
  aborter.join();
}

class RecordingPuller : public IPuller {
 public:
  bool initialize(const PullConfig&) override { return true; }
  void release() override {}
  bool startPull(const std::string&, const std::string&) override { return true; }
  void stopPull() override {}
  bool isPlaying() const override { return false; }
  PullStreamingState getState() const override { return PullStreamingState::IDLE; }
  void setPreviewPlayer(std::shared_ptr<IPreviewPlayer>) override {}
  void setVolume(float) override {}
  void setMuted(bool) override {}
  StreamingStats getStats() const override { return {}; }
};

class ReconnectLog : public IPullerListener {
 public:
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string&) override {
    seen.push_back((info.reconnecting ? "in " : "out ") + std::to_string(info.attempt) + "/" +
                   std::to_string(info.maxAttempts));
  }
  std::vector<std::string> seen;
};

TEST(PullerDispatchTest, ReconnectReportsAreClampedAndRepeatsSuppressed) {
  struct Call {
    bool in;
    int attempt, max;
  };
  const std::vector<Call> calls = {{true, 1, 3}, {true, 1, 3}, {true, 2, 3}, {false, 2, 3}, {false, 2, 3},
                                   {true, 5, 3}, {true, 0, 3}, {false, 0, 3}};
  RecordingPuller puller;
  ReconnectLog log;
  puller.setListener(&log);
  for (const Call& c : calls) puller.dispatchReconnectState(c.in, c.attempt, c.max, "rtmp", true, "d");
  EXPECT_EQ(log.seen, (std::vector<std::string>{"in 1/3", "in 2/3", "out 2/3", "in 3/3"}));
}

TEST(PullerDispatchTest, VideoSizeChangesByKeyWithRotation) {
  RecordingPuller puller;
  int w = -1, h = -1;
  EXPECT_TRUE(puller.videoSizeChanged(1920, 1080, 90, &w, &h));
  EXPECT_EQ(w, 1080);
  EXPECT_EQ(h, 1920);
  EXPECT_FALSE(puller.videoSizeChanged(1920, 1080, 90, &w, &h));
  EXPECT_TRUE(puller.videoSizeChanged(1920, 1080, 0, &w, &h));
  EXPECT_EQ(w, 1920);
  w = h = -7;
  EXPECT_FALSE(puller.videoSizeChanged(0, 1080, 0, &w, &h));
  EXPECT_EQ(w, -7) << "outputs untouched";
  EXPECT_EQ(puller.selectHlsQuality(1), 901);
  EXPECT_EQ(puller.positionMs(), -1);
}

TEST(PullSourceTest, ClassificationByDeclarationAndExtension) {
  using streaming::SourceKind;
  struct Case {
    const char* third;
    const char* full;
    const char* url;
    bool accepted;
    SourceKind kind;
  };
  const Case cases[] = {
      {"", "", "rtmp://a/b/c", true, SourceKind::EXTERNAL},
      {"", "", "http://h/movie.MP4?x=1", true, SourceKind::ABSOLUTE},
      {"", "", "http://h/dir.backup/file", true, SourceKind::EXTERNAL},
      {"", "", "/tmp/clip.flv", true, SourceKind::ABSOLUTE},
      {"", "", "", true, SourceKind::PLATFORM},
      {"", "http://h/live.m3u8", "", true, SourceKind::ABSOLUTE},
      {"", "RTMP://h/a/s", "", false, SourceKind::PLATFORM},
      {"rtmps://h/app/s", "", "rtmps://h/app/s", true, SourceKind::EXTERNAL},
      {"http://h/x.flv", "", "", false, SourceKind::PLATFORM},
  };
  for (const Case& c : cases) {
    PullConfig config;
    config.thirdUrl = c.third;
    config.fullUrl = c.full;
    SourceKind kind = SourceKind::PLATFORM;
    std::string source;
    streaming::SourceRefusal refusal;
    const bool accepted = streaming::ClassifySource(config, c.url, &kind, &source, &refusal);
    EXPECT_EQ(accepted, c.accepted) << c.third << "|" << c.full << "|" << c.url;
    if (accepted) EXPECT_EQ(kind, c.kind) << c.url;
    if (!accepted) EXPECT_EQ(refusal.code, 1);
  }
}

TEST(PullSourceTest, PlatformAddressByNodeKind) {
  PullConfig nginx;
  nginx.host = "mediahost";
  nginx.appName = "live";
  nginx.streamName = "s";
  nginx.nginxT = "123";
  nginx.nginxToken = "abc";
  EXPECT_EQ(streaming::BuildPullUrl(nginx).url, "rtmp://mediahost/live/s?t=123&token=abc");
  EXPECT_EQ(streaming::BuildPullUrl(nginx).tcUrl, "") << "no vhost";

  PullConfig whep;
  whep.protocol = StreamingProtocol::RTC;
  whep.host = "10.0.0.5";
  whep.appName = "live";
  whep.streamName = "s";
  EXPECT_EQ(streaming::BuildPullUrl(whep).url, "http://10.0.0.5/index/api/whep?app=live&stream=s");

  PullConfig zlm;
  zlm.host = "127.0.0.1:99";
  zlm.port = 1935;
  zlm.appName = "live";
  zlm.streamName = "a&token=forged";
  EXPECT_EQ(streaming::BuildPullUrl(zlm).url, "rtmp://127.0.0.1:1935/live/a%26token%3Dforged")
      << "a stream name cannot add a parameter";
  PullConfig empty;
  EXPECT_EQ(streaming::BuildPullUrl(empty).url, "");
}

}  // namespace
}  // namespace orvan::internal
