// FLV tags as an RTMP publisher sends them: the file header, the
// onMetaData script tag, codec sequence headers and media tags. H.264 is
// video codec id 7 and HEVC id 12 (both with AVCPacketType and composition
// time), AAC sound format 10, Opus the enhanced-FLV audio form (sound format
// 9 with the FourCC "Opus"). Each tag comes with its PreviousTagSize.
// Pure byte building; FFmpeg 5.1's own flv muxer knows neither id 12 nor Opus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvan::internal {

enum class FlvVideoCodec { kH264, kHevc };
enum class FlvAudioCodec { kAac, kOpus };

inline constexpr uint8_t kFlvTagAudio = 8;
inline constexpr uint8_t kFlvTagVideo = 9;
inline constexpr uint8_t kFlvTagScript = 18;
inline constexpr uint8_t kFlvCodecIdH264 = 7;
inline constexpr uint8_t kFlvCodecIdHevc = 12;
inline constexpr uint8_t kFlvSoundFormatAac = 10;
inline constexpr uint8_t kFlvSoundFormatExHeader = 9;

struct FlvStreamInfo {
  bool hasVideo = false;
  FlvVideoCodec videoCodec = FlvVideoCodec::kH264;
  int width = 0;
  int height = 0;
  int fps = 0;
  bool hasAudio = false;
  FlvAudioCodec audioCodec = FlvAudioCodec::kAac;
  int sampleRate = 0;
  int channels = 0;
};

class FlvTagWriter {
 public:
  // "FLV", version 1, the audio/video flags, header size 9, PreviousTagSize0.
  static std::vector<uint8_t> FileHeader(bool hasVideo, bool hasAudio);
  // An onMetaData script tag at time 0 describing `info`.
  static std::vector<uint8_t> MetadataTag(const FlvStreamInfo& info);
  // `record`: avcC or hvcC.
  static std::vector<uint8_t> VideoSequenceHeader(FlvVideoCodec codec, const std::vector<uint8_t>& record,
                                                  uint32_t timestampMs);
  // `units`: length-prefixed NAL units.
  static std::vector<uint8_t> VideoFrame(FlvVideoCodec codec, const uint8_t* units, size_t size, bool keyFrame,
                                         uint32_t timestampMs);
  // `config`: AudioSpecificConfig or OpusHead.
  static std::vector<uint8_t> AudioSequenceHeader(FlvAudioCodec codec, const std::vector<uint8_t>& config,
                                                  int channels, uint32_t timestampMs);
  static std::vector<uint8_t> AudioFrame(FlvAudioCodec codec, const uint8_t* data, size_t size, int channels,
                                         uint32_t timestampMs);
  // Type, size, timestamp (24 bits and the extension byte), stream id 0,
  // the body, PreviousTagSize.
  static std::vector<uint8_t> Tag(uint8_t type, uint32_t timestampMs, const std::vector<uint8_t>& body);
};

}  // namespace orvan::internal
