// The publishers' audio encoders behind orvan/audio_encoder.h: AAC over the
// platform encoder, Opus over libwebrtc's, their factory, and the live push's
// view of them (push_audio_encoder.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "encoder/coreaudio_aac_encoder.h"
#include "encoder/webrtc_opus_audio_encoder.h"
#include "orvan/audio_encoder.h"
#include "rtc_base/buffer.h"
#include "streaming/live_push/push_audio_encoder.h"

namespace orvan {
namespace {

constexpr int64_t kNs = 1000000000;

// A 440 Hz tone at `rate`, interleaved over `channels`, from sample `first`.
std::vector<int16_t> Tone(int rate, int channels, int frames, int64_t first = 0) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const auto value = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * double(first + i) / rate));
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = value;
  }
  return out;
}

struct Collected {
  std::vector<EncodedAudioFrame> frames;
  EncodedAudioFrameCallback sink() {
    return [this](const EncodedAudioFrame& frame) { frames.push_back(frame); };
  }
};

std::unique_ptr<IAudioEncoder> Make(AudioCodecType codec, int rate, int channels, int bitrate, Collected* out) {
  AudioEncoderConfig config;
  config.codec = codec;
  config.sampleRate = rate;
  config.channels = channels;
  config.bitrate = bitrate;
  std::unique_ptr<IAudioEncoder> encoder = AudioEncoderFactory::create(config);
  if (!encoder) return nullptr;
  encoder->setEncodedFrameCallback(out->sink());
  if (encoder->initialize(config) != 0) return nullptr;
  return encoder;
}

// Feeds `seconds` of tone in 10 ms chunks.
void Feed(IAudioEncoder* encoder, int rate, int channels, double seconds) {
  const int chunk = rate / 100;
  const int chunks = static_cast<int>(seconds * 100);
  for (int i = 0; i < chunks; ++i) {
    const std::vector<int16_t> pcm = Tone(rate, channels, chunk, int64_t{i} * chunk);
    ASSERT_EQ(encoder->encode(pcm.data(), chunk, channels, rate, 0), 0);
  }
}

TEST(AacEncoderTest, PacketsRunOnTheSampleClockFromMinusThePriming) {
  Collected out;
  auto encoder = Make(AudioCodecType::AAC, 48000, 2, 128000, &out);
  ASSERT_TRUE(encoder);
  // 480-frame chunks: nothing can come out before 1024 frames are pending.
  const std::vector<int16_t> chunk = Tone(48000, 2, 480);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(encoder->encode(chunk.data(), 480, 2, 48000, 0), 0);
  EXPECT_TRUE(out.frames.empty());
  Feed(encoder.get(), 48000, 2, 0.5);
  ASSERT_GE(out.frames.size(), 10u);
  for (size_t i = 0; i < out.frames.size(); ++i) {
    const EncodedAudioFrame& frame = out.frames[i];
    SCOPED_TRACE(i);
    // The first packet is the encoder's priming, one frame before sample 0.
    EXPECT_EQ(frame.ptsNs, (static_cast<int64_t>(i) * 1024 - 1024) * kNs / 48000);
    EXPECT_EQ(frame.dtsNs, frame.ptsNs);
    EXPECT_EQ(frame.durationNs, 1024 * kNs / 48000);
    EXPECT_EQ(frame.samplesPerChannel, 1024);
    EXPECT_EQ(frame.sampleRate, 48000);
    EXPECT_EQ(frame.channels, 2);
    EXPECT_EQ(frame.codec, AudioCodecType::AAC);
    EXPECT_FALSE(frame.data.empty());
    if (i > 0) EXPECT_GT(frame.ptsNs, out.frames[i - 1].ptsNs);
  }
}

// The live push's encoder once clamped the priming packet's time to 0, so
// its first two packets carried the same timestamp.
TEST(AacEncoderTest, PushEncoderTimestampsRiseFromTheFirstPacket) {
  std::unique_ptr<internal::IPushAudioEncoder> encoder = internal::CreateAacPushEncoder();
  ASSERT_TRUE(encoder->initialize(48000, 2, 128000));
  std::vector<EncodedAudioFrame> frames;
  for (int i = 0; i < 20; ++i) {
    const std::vector<int16_t> pcm = Tone(48000, 2, 480, int64_t{i} * 480);
    AudioFrame frame;
    frame.samples = pcm.data();
    frame.frames = 480;
    frame.channels = 2;
    frame.sampleRate = 48000;
    frame.timestampNs = 5 * kNs + int64_t{i} * 10000000;
    ASSERT_TRUE(encoder->encode(frame, &frames));
  }
  ASSERT_GE(frames.size(), 3u);
  for (size_t i = 1; i < frames.size(); ++i) {
    // One packet's duration apart (within the nanosecond the division drops).
    EXPECT_NEAR(frames[i].ptsNs - frames[i - 1].ptsNs, frames[i - 1].durationNs, 1) << i;
  }
}

TEST(AudioEncoderTest, CodecConfigurationOnlyOnTheFirstPacketAfterEachInitialize) {
  const struct {
    AudioCodecType codec;
    int channels;
  } cases[] = {{AudioCodecType::AAC, 2}, {AudioCodecType::AAC, 1}, {AudioCodecType::Opus, 2},
               {AudioCodecType::Opus, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(AudioCodecName(c.codec) + std::to_string(c.channels));
    Collected out;
    auto encoder = Make(c.codec, 48000, c.channels, 96000, &out);
    ASSERT_TRUE(encoder);
    const std::vector<uint8_t> config = encoder->getCodecConfig();
    ASSERT_FALSE(config.empty());
    for (int round = 0; round < 2; ++round) {
      out.frames.clear();
      Feed(encoder.get(), 48000, c.channels, 0.3);
      ASSERT_GE(out.frames.size(), 5u);
      EXPECT_EQ(out.frames[0].codecConfig, config);
      for (size_t i = 1; i < out.frames.size(); ++i) EXPECT_TRUE(out.frames[i].codecConfig.empty()) << i;
      AudioEncoderConfig again = encoder->getConfig();
      ASSERT_EQ(encoder->initialize(again), 0);
    }
  }
}

TEST(OpusEncoderTest, PacketsAreTwentyMillisecondsOnTheFortyEightKilohertzClock) {
  Collected out;
  auto encoder = Make(AudioCodecType::Opus, 48000, 2, 64000, &out);
  ASSERT_TRUE(encoder);
  Feed(encoder.get(), 48000, 2, 1.0);
  ASSERT_EQ(out.frames.size(), 50u);
  for (size_t i = 0; i < out.frames.size(); ++i) {
    const EncodedAudioFrame& frame = out.frames[i];
    EXPECT_EQ(frame.ptsNs, static_cast<int64_t>(i) * 20000000) << i;
    EXPECT_EQ(frame.dtsNs, frame.ptsNs);
    EXPECT_EQ(frame.durationNs, 20000000);
    EXPECT_EQ(frame.sampleRate, 48000);
    EXPECT_EQ(frame.samplesPerChannel, 960);
    EXPECT_EQ(frame.codec, AudioCodecType::Opus);
  }
}

// Decodes every packet and returns the RMS of what came out.
double DecodedRms(const std::vector<EncodedAudioFrame>& frames, int channels) {
  webrtc::AudioDecoderOpus::Config config;
  config.num_channels = channels;
  auto decoder = webrtc::AudioDecoderOpus::MakeAudioDecoder(config);
  if (!decoder) return -1;
  std::vector<int16_t> pcm(static_cast<size_t>(5760) * channels);
  double sum = 0;
  size_t count = 0;
  for (const EncodedAudioFrame& frame : frames) {
    webrtc::AudioDecoder::SpeechType type;
    const int n = decoder->Decode(frame.data.data(), frame.data.size(), 48000, pcm.size() * sizeof(int16_t),
                                  pcm.data(), &type);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) sum += double(pcm[i]) * pcm[i];
    count += static_cast<size_t>(n);
  }
  return count == 0 ? 0 : std::sqrt(sum / count);
}

// Input of any rate (a multiple of 100 Hz) and channel count reaches the
// encoder's 48 kHz and one or two channels, and carries the sound.
TEST(OpusEncoderTest, ConvertsRateAndChannelsOfTheInput) {
  const struct {
    int inputRate, inputChannels, encoderChannels;
  } cases[] = {
      {48000, 2, 1},  // the microphone (always stereo) into a mono push
      {48000, 1, 2},  // mono duplicated
      {44100, 1, 1}, {44100, 2, 2}, {16000, 2, 1}, {48000, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inputRate) + "Hz " + std::to_string(c.inputChannels) + "ch -> " +
                 std::to_string(c.encoderChannels) + "ch");
    Collected out;
    auto encoder = Make(AudioCodecType::Opus, 48000, c.encoderChannels, 64000, &out);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->getConfig().channels, c.encoderChannels);
    Feed(encoder.get(), c.inputRate, c.inputChannels, 1.0);
    // One second in: 50 packets of 20 ms, give or take the resampler's delay.
    EXPECT_GE(out.frames.size(), 49u);
    EXPECT_LE(out.frames.size(), 50u);
    for (const EncodedAudioFrame& frame : out.frames) {
      EXPECT_EQ(frame.channels, c.encoderChannels);
      EXPECT_EQ(frame.sampleRate, 48000);
    }
    // The tone's RMS is about 5657; silence or garbage would be far off.
    const double rms = DecodedRms(out.frames, c.encoderChannels);
    EXPECT_GT(rms, 3000) << rms;
    EXPECT_LT(rms, 8000) << rms;
  }
}

// The streaming manager opens a mono Opus push over the always-stereo
// microphone: every frame was refused and the push carried no sound.
TEST(OpusEncoderTest, MonoPushEncoderTakesStereoFrames) {
  std::unique_ptr<internal::IPushAudioEncoder> encoder = internal::CreateOpusPushEncoder();
  ASSERT_TRUE(encoder->initialize(48000, 1, 64000));
  std::vector<EncodedAudioFrame> frames;
  for (int i = 0; i < 50; ++i) {
    const std::vector<int16_t> pcm = Tone(48000, 2, 480, int64_t{i} * 480);
    AudioFrame frame;
    frame.samples = pcm.data();
    frame.frames = 480;
    frame.channels = 2;
    frame.sampleRate = 48000;
    ASSERT_TRUE(encoder->encode(frame, &frames));
  }
  ASSERT_EQ(frames.size(), 25u);
  EXPECT_EQ(frames[0].channels, 1);
  EXPECT_GT(DecodedRms(frames, 1), 3000);
}

TEST(OpusEncoderTest, RefusesWhatItCannotEncode) {
  Collected out;
  auto encoder = Make(AudioCodecType::Opus, 48000, 2, 64000, &out);
  ASSERT_TRUE(encoder);
  const std::vector<int16_t> pcm = Tone(22050, 2, 441);
  EXPECT_EQ(encoder->encode(pcm.data(), 220, 2, 22050, 0), -1);
  EXPECT_EQ(encoder->encode(nullptr, 480, 2, 48000, 0), -1);
  EXPECT_EQ(encoder->encode(pcm.data(), 0, 2, 48000, 0), -1);
  EXPECT_EQ(encoder->encode(pcm.data(), 220, 0, 48000, 0), -1);
  EXPECT_EQ(encoder->encode(pcm.data(), 220, 2, 0, 0), -1);
  auto idle = internal::createWebRTCOpusEncoder();
  EXPECT_EQ(idle->encode(pcm.data(), 220, 2, 48000, 0), -1);
  EXPECT_EQ(idle->setBitrate(64000), -1);
  EXPECT_TRUE(out.frames.empty());
}

TEST(OpusEncoderTest, BitrateIsClampedToWhatOpusTakes) {
  const struct {
    int requested, used;
  } cases[] = {{0, 128000}, {-5, 128000}, {1000, 6000}, {900000, 510000}, {64000, 64000}};
  for (const auto& c : cases) {
    Collected out;
    auto encoder = Make(AudioCodecType::Opus, 48000, 2, c.requested, &out);
    ASSERT_TRUE(encoder) << c.requested;
    EXPECT_EQ(encoder->getConfig().bitrate, c.used) << c.requested;
  }
  Collected out;
  auto encoder = Make(AudioCodecType::Opus, 48000, 2, 64000, &out);
  EXPECT_EQ(encoder->setBitrate(0), -1);
  EXPECT_EQ(encoder->setBitrate(1000), 0);
  EXPECT_EQ(encoder->getConfig().bitrate, 6000);
  EXPECT_EQ(encoder->setBitrate(96000), 0);
  EXPECT_EQ(encoder->getConfig().bitrate, 96000);
}

// Mean packet size over `seconds` of tone.
double MeanPacketBytes(IAudioEncoder* encoder, Collected* out, double seconds) {
  out->frames.clear();
  Feed(encoder, 48000, 2, seconds);
  if (out->frames.empty()) return 0;
  double bytes = 0;
  for (const EncodedAudioFrame& frame : out->frames) bytes += double(frame.data.size());
  return bytes / double(out->frames.size());
}

TEST(AacEncoderTest, RunningEncoderTakesANewBitrate) {
  Collected out;
  auto encoder = Make(AudioCodecType::AAC, 48000, 2, 192000, &out);
  ASSERT_TRUE(encoder);
  const double high = MeanPacketBytes(encoder.get(), &out, 2.0);
  ASSERT_EQ(encoder->setBitrate(48000), 0);
  EXPECT_EQ(encoder->getConfig().bitrate, 48000);
  MeanPacketBytes(encoder.get(), &out, 0.5);  // the rate loop settles
  const double low = MeanPacketBytes(encoder.get(), &out, 2.0);
  // 192 kbit/s is 512 bytes a packet, 48 kbit/s 128.
  EXPECT_LT(low, high * 0.5) << high << " -> " << low;
  EXPECT_EQ(encoder->setBitrate(0), -1);
}

TEST(AudioEncoderTest, FlushDropsOpusAndEndsAacWithAtMostOnePacket) {
  Collected opusOut;
  auto opus = Make(AudioCodecType::Opus, 48000, 2, 64000, &opusOut);
  ASSERT_TRUE(opus);
  const std::vector<int16_t> pcm = Tone(48000, 2, 480);
  ASSERT_EQ(opus->encode(pcm.data(), 480, 2, 48000, 0), 0);
  opus->flush();
  ASSERT_EQ(opus->encode(pcm.data(), 480, 2, 48000, 0), 0);
  EXPECT_TRUE(opusOut.frames.empty());  // the first 10 ms was dropped: no 20 ms yet
  ASSERT_EQ(opus->encode(pcm.data(), 480, 2, 48000, 0), 0);
  EXPECT_EQ(opusOut.frames.size(), 1u);

  Collected aacOut;
  auto aac = Make(AudioCodecType::AAC, 48000, 2, 128000, &aacOut);
  ASSERT_TRUE(aac);
  Feed(aac.get(), 48000, 2, 0.1);
  const size_t before = aacOut.frames.size();
  aac->flush();
  EXPECT_LE(aacOut.frames.size(), before + 1);
  aac->flush();  // nothing pending
  EXPECT_LE(aacOut.frames.size(), before + 1);
}

TEST(AacEncoderTest, RefusesOtherCodecsChannelCountsAndMismatchedInput) {
  auto encoder = CreateCoreAudioAACEncoder();
  AudioEncoderConfig config;
  config.channels = 9;
  EXPECT_EQ(encoder->initialize(config), -1);
  config.channels = 2;
  config.codec = AudioCodecType::Opus;
  EXPECT_EQ(encoder->initialize(config), -1);
  EXPECT_FALSE(encoder->isInitialized());
  config.codec = AudioCodecType::AAC;
  ASSERT_EQ(encoder->initialize(config), 0);
  EXPECT_TRUE(encoder->isReady());
  const std::vector<int16_t> mono = Tone(48000, 1, 480);
  EXPECT_EQ(encoder->encode(mono.data(), 480, 1, 48000, 0), -1);
  EXPECT_EQ(encoder->encode(nullptr, 480, 2, 48000, 0), -1);
  EXPECT_EQ(encoder->getName(), "CoreAudio AAC");
  encoder->release();
  EXPECT_FALSE(encoder->isInitialized());
}

TEST(AudioEncoderFactoryTest, MakesAacAndOpusOnly) {
  const struct {
    AudioCodecType codec;
    bool made;
    const char* name;
  } cases[] = {{AudioCodecType::AAC, true, "CoreAudio AAC"},
               {AudioCodecType::Opus, true, "WebRTC Opus"},
               {AudioCodecType::MP3, false, ""},
               {AudioCodecType::PCM, false, ""},
               {static_cast<AudioCodecType>(7), false, ""}};
  for (const auto& c : cases) {
    AudioEncoderConfig config;
    config.codec = c.codec;
    std::unique_ptr<IAudioEncoder> encoder = AudioEncoderFactory::create(config);
    EXPECT_EQ(encoder != nullptr, c.made) << static_cast<int>(c.codec);
    EXPECT_EQ(AudioEncoderFactory::isCodecSupported(c.codec), c.made);
    if (encoder) {
      EXPECT_EQ(encoder->getName(), c.name);
      EXPECT_FALSE(encoder->isInitialized());  // the caller initialises
    }
  }
}

TEST(OpusHeadTest, IsTheIdentificationHeaderOfRfc7845) {
  const std::vector<uint8_t> expected = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 0x01, 0x02,
                                         0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(internal::BuildOpusHead(2, 48000, 312), expected);
}

}  // namespace
}  // namespace orvan
