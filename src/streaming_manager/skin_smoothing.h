// The picture operation behind the SDK's beauty engine, on I420 pictures:
// the luma is smoothed where it varies little (skin, sensor noise) and kept
// where it changes sharply (eyes, hair, outlines), then its mid-tones are
// lifted a little; colour is left as it is. One level in 0..1 scales all of it.
#pragma once

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"

namespace orvan::internal {

// The radius of the box average at `level` for a picture `height` rows high:
// a face covers about the same share of the picture at any resolution.
int SkinSmoothingRadius(int height, float level);

// A new picture; `level` is clamped to 0..1. At level 0 the result equals
// the input.
rtc::scoped_refptr<webrtc::I420Buffer> SmoothSkin(const webrtc::I420BufferInterface& in, float level);

}  // namespace orvan::internal
