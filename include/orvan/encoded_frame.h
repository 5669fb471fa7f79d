// The records that leave the SDK's encoders: encoded video access units and
// encoded audio packets. The PCM chunks the audio encoders take in are
// `orvan::AudioFrame` (orvan/audio_frame.h).
#ifndef ORVAN_ENCODED_FRAME_H_
#define ORVAN_ENCODED_FRAME_H_

#include <cstdint>
#include <vector>

namespace orvan {

enum class VideoCodecType : int32_t { H264 = 0, H265 = 1 };
enum class AudioCodecType : int32_t { AAC = 0, Opus = 1, MP3 = 2, PCM = 3 };

// "AAC", "Opus", "MP3", "PCM"; "UNKNOWN" for any other value.
inline const char* AudioCodecName(AudioCodecType codec) {
  switch (codec) {
    case AudioCodecType::AAC: return "AAC";
    case AudioCodecType::Opus: return "Opus";
    case AudioCodecType::MP3: return "MP3";
    case AudioCodecType::PCM: return "PCM";
  }
  return "UNKNOWN";
}

// Presentation time in microseconds of a 90 kHz RTP timestamp.
inline int64_t RtpTimestampToPtsUs(uint32_t rtpTimestamp) {
  return static_cast<int64_t>(static_cast<uint64_t>(rtpTimestamp) * 100u / 9u);
}

// One encoded video access unit (Annex B for H.264/H.265) with the parameter
// sets of a key frame, taken from the access unit itself. Copies are deep.
struct EncodedVideoFrame {
  std::vector<uint8_t> data;
  bool isKeyFrame = false;
  int64_t ptsUs = 0;
  int64_t dtsUs = 0;  // always equal to ptsUs
  int64_t durationUs = 0;  // 0 from the encoders of this SDK; read by no consumer
  VideoCodecType codec = VideoCodecType::H264;
  int32_t width = 0;
  int32_t height = 0;
  // Without start code or length prefix; empty on delta frames.
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<uint8_t> vps;  // H.265 only
};

// One encoded audio packet (a raw AAC access unit or an Opus packet), stamped
// on the encoder's own sample clock: AAC packets start at minus the encoder's
// priming, so the first ones carry negative times.
struct EncodedAudioFrame {
  std::vector<uint8_t> data;
  int64_t ptsNs = 0;
  int64_t dtsNs = 0;  // always equal to ptsNs
  int64_t durationNs = 0;
  AudioCodecType codec = AudioCodecType::AAC;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t samplesPerChannel = 0;
  // AudioSpecificConfig or "OpusHead", only on the first packet after the
  // encoder's initialisation.
  std::vector<uint8_t> codecConfig;
};

}  // namespace orvan

#endif  // ORVAN_ENCODED_FRAME_H_
