// VA-API for the FFmpeg decoders: a device on the first /dev/dri/renderD*
// node that opens, probed once per process.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvan::internal {

// A new reference to the process's VA-API device, or null when no render node
// works. Free-threaded.
AVBufferRef* AcquireVaapiDevice();

// get_format callback: VA-API surfaces when the decoder offers them for the
// stream, else the first software format.
AVPixelFormat PickVaapiFormat(AVCodecContext* context, const AVPixelFormat* offered);

}  // namespace orvan::internal
