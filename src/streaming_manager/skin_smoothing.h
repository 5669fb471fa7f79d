// The picture operation behind the SDK's beauty engine, on I420 pictures:
// the luma is smoothed where it varies little (skin, sensor noise) and kept
// where it changes sharply (eyes, hair, outlines), then its mid-tones are
// lifted a little; colour is left as it is. One level in 0..1 scales all of it.
#pragma once

#include <cstdint>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"

namespace orvan::internal {

// The radius of the box average at `level` for a picture `height` rows high:
// a face covers about the same share of the picture at any resolution.
int SkinSmoothingRadius(int height, float level);

// Scratch planes kept from frame to frame: allocating and clearing them for
// every frame costs more than the filter itself.
struct SkinSmoothingWorkspace {
  std::vector<uint16_t> rows;     // row sums of the box average
  std::vector<uint32_t> columns;  // column sums, one row of them
  std::vector<uint8_t> table;     // output by (pixel, average), for tableLevel
  float tableLevel = -1;
};

// Writes the filtered `in` to `out` (of the same size); `level` is clamped to
// 0..1 (NaN counts as 0). At level 0 the result equals the input.
void SmoothSkinInto(const webrtc::I420BufferInterface& in, float level, SkinSmoothingWorkspace& work,
                    webrtc::I420Buffer& out);
// The same into a new picture.
rtc::scoped_refptr<webrtc::I420Buffer> SmoothSkin(const webrtc::I420BufferInterface& in, float level);

}  // namespace orvan::internal
