#include "streaming/live_push/flv_tag_writer.h"

#include <cstring>
#include <string>

namespace orvan::internal {
namespace {

constexpr uint8_t kFrameTypeKey = 1;
constexpr uint8_t kFrameTypeInter = 2;
constexpr uint8_t kPacketTypeSequenceHeader = 0;
constexpr uint8_t kPacketTypeMedia = 1;
// Sound format 10 byte: 44 kHz, 16-bit, stereo flags as FLV readers expect
// for AAC whatever the real format (the AudioSpecificConfig carries it).
constexpr uint8_t kAacSoundByte = (kFlvSoundFormatAac << 4) | 0x0F;
constexpr uint8_t kOpusFourCc[4] = {'O', 'p', 'u', 's'};

void PutU24(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 16));
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

void PutU32(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 24));
  PutU24(out, value);
}

uint8_t CodecId(FlvVideoCodec codec) { return codec == FlvVideoCodec::kHevc ? kFlvCodecIdHevc : kFlvCodecIdH264; }

void AmfString(std::vector<uint8_t>* out, const std::string& text) {
  out->push_back(static_cast<uint8_t>(text.size() >> 8));
  out->push_back(static_cast<uint8_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

void AmfNumberProperty(std::vector<uint8_t>* out, const std::string& name, double value) {
  AmfString(out, name);
  out->push_back(0x00);  // number
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(bits >> shift));
}

void AmfBoolProperty(std::vector<uint8_t>* out, const std::string& name, bool value) {
  AmfString(out, name);
  out->push_back(0x01);
  out->push_back(value ? 1 : 0);
}

void AudioHeader(std::vector<uint8_t>* body, FlvAudioCodec codec, uint8_t packetType) {
  if (codec == FlvAudioCodec::kAac) {
    body->push_back(kAacSoundByte);
    body->push_back(packetType);
  } else {
    body->push_back(static_cast<uint8_t>((kFlvSoundFormatExHeader << 4) | packetType));
    body->insert(body->end(), kOpusFourCc, kOpusFourCc + 4);
  }
}

}  // namespace

std::vector<uint8_t> FlvTagWriter::FileHeader(bool hasVideo, bool hasAudio) {
  std::vector<uint8_t> out = {'F', 'L', 'V', 1};
  out.push_back(static_cast<uint8_t>((hasAudio ? 0x04 : 0) | (hasVideo ? 0x01 : 0)));
  PutU32(&out, 9);
  PutU32(&out, 0);
  return out;
}

std::vector<uint8_t> FlvTagWriter::Tag(uint8_t type, uint32_t timestampMs, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(body.size() + 15);
  out.push_back(type);
  PutU24(&out, static_cast<uint32_t>(body.size()));
  PutU24(&out, timestampMs & 0xFFFFFF);
  out.push_back(static_cast<uint8_t>(timestampMs >> 24));
  PutU24(&out, 0);
  out.insert(out.end(), body.begin(), body.end());
  PutU32(&out, static_cast<uint32_t>(body.size() + 11));
  return out;
}

std::vector<uint8_t> FlvTagWriter::MetadataTag(const FlvStreamInfo& info) {
  std::vector<uint8_t> body;
  body.push_back(0x02);
  AmfString(&body, "onMetaData");
  body.push_back(0x08);  // ECMA array
  PutU32(&body, 0);
  AmfNumberProperty(&body, "duration", 0);
  if (info.hasVideo) {
    AmfNumberProperty(&body, "width", info.width);
    AmfNumberProperty(&body, "height", info.height);
    if (info.fps > 0) AmfNumberProperty(&body, "framerate", info.fps);
    AmfNumberProperty(&body, "videocodecid", CodecId(info.videoCodec));
  }
  if (info.hasAudio) {
    if (info.audioCodec == FlvAudioCodec::kAac) AmfNumberProperty(&body, "audiocodecid", kFlvSoundFormatAac);
    AmfNumberProperty(&body, "audiosamplerate", info.sampleRate);
    AmfBoolProperty(&body, "stereo", info.channels > 1);
  }
  body.insert(body.end(), {0x00, 0x00, 0x09});
  return Tag(kFlvTagScript, 0, body);
}

std::vector<uint8_t> FlvTagWriter::VideoSequenceHeader(FlvVideoCodec codec, const std::vector<uint8_t>& record,
                                                       uint32_t timestampMs) {
  std::vector<uint8_t> body = {static_cast<uint8_t>((kFrameTypeKey << 4) | CodecId(codec)), kPacketTypeSequenceHeader,
                               0, 0, 0};
  body.insert(body.end(), record.begin(), record.end());
  return Tag(kFlvTagVideo, timestampMs, body);
}

std::vector<uint8_t> FlvTagWriter::VideoFrame(FlvVideoCodec codec, const uint8_t* units, size_t size,
                                              bool keyFrame, uint32_t timestampMs) {
  const uint8_t frameType = keyFrame ? kFrameTypeKey : kFrameTypeInter;
  std::vector<uint8_t> body = {static_cast<uint8_t>((frameType << 4) | CodecId(codec)), kPacketTypeMedia, 0, 0, 0};
  body.insert(body.end(), units, units + size);
  return Tag(kFlvTagVideo, timestampMs, body);
}

std::vector<uint8_t> FlvTagWriter::AudioSequenceHeader(FlvAudioCodec codec, const std::vector<uint8_t>& config,
                                                       int channels, uint32_t timestampMs) {
  std::vector<uint8_t> body;
  AudioHeader(&body, codec, kPacketTypeSequenceHeader);
  body.insert(body.end(), config.begin(), config.end());
  return Tag(kFlvTagAudio, timestampMs, body);
}

std::vector<uint8_t> FlvTagWriter::AudioFrame(FlvAudioCodec codec, const uint8_t* data, size_t size, int channels,
                                              uint32_t timestampMs) {
  std::vector<uint8_t> body;
  AudioHeader(&body, codec, kPacketTypeMedia);
  body.insert(body.end(), data, data + size);
  return Tag(kFlvTagAudio, timestampMs, body);
}

}  // namespace orvan::internal
