// Test streams for the decoders: synthetic pictures encoded once with
// libavcodec's libx264/libx265 (zero latency, no B-frames), kept as Annex-B
// access units with the pictures they came from.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvan/video_frame.h"

namespace orvan::test {

// A tightly packed I420 picture.
struct SourcePicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
};

// A gradient with a bright box whose place depends on `index`, so that
// neighbouring pictures differ visibly.
SourcePicture MakePicture(int width, int height, int index);

struct EncodedStream {
  bool hevc = false;
  int width = 0;
  int height = 0;
  // Annex-B; every key frame carries its parameter sets in front.
  std::vector<std::vector<uint8_t>> accessUnits;
  std::vector<bool> keyFrames;
  std::vector<SourcePicture> pictures;
};

struct StreamSpec {
  bool hevc = false;
  int width = 320;
  int height = 240;
  int frames = 10;
  // Pictures with an index divisible by this are key frames.
  int keyInterval = 1000;
  int bitrateKbps = 1500;
  // Picture indices start here (content differs between streams).
  int firstPicture = 0;
  // 10-bit samples (yuv420p10), and the colour description the stream signals
  // (FFmpeg's AVColorSpace / AVColorPrimaries / AVColorTransferCharacteristic
  // / AVColorRange numbers; 2 = unspecified, range 0 = unspecified).
  bool tenBit = false;
  int colorSpace = 2;
  int colorPrimaries = 2;
  int colorTransfer = 2;
  int colorRange = 0;
};

// Empty accessUnits when the encoder is unavailable.
EncodedStream EncodeStream(const StreamSpec& spec);

// The parameter sets (without start codes) of an Annex-B unit, in order.
std::vector<std::vector<uint8_t>> ParameterSetsOf(const std::vector<uint8_t>& annexB, bool hevc);
// The unit with 4-byte big-endian length prefixes and its parameter sets left out.
std::vector<uint8_t> ToLengthPrefixed(const std::vector<uint8_t>& annexB, bool hevc);

// PSNR of the luma of `decoded` (any type with toI420) against `source`.
double LumaPsnr(const SourcePicture& source, const IVideoFrame& decoded);
// The picture index whose luma matches `decoded` best among `pictures`.
int ClosestPicture(const std::vector<SourcePicture>& pictures, const IVideoFrame& decoded);

}  // namespace orvan::test
