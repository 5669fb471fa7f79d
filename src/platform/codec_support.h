// Which video codecs this machine can encode and decode.
#pragma once

namespace orvan::internal {

// Whether an H.264 encoder exists here (VA-API or libx264).
bool PlatformHasH264Encoder();
// Whether an H.265 encoder exists here (VA-API or libx265).
bool PlatformHasH265Encoder();
// Whether an H.265 decoder exists here.
bool PlatformHasH265Decoder();
// H.265 is offered only when it can be both encoded and decoded here.
bool PlatformSupportsH265();
// Whether H.265 is encoded in hardware here (VA-API on a working render node).
bool PlatformHasHardwareH265Encoder();

}  // namespace orvan::internal
