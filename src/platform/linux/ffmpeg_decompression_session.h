// libavcodec backend of DecompressionSession: FFmpeg's h264/hevc decoders, on
// a VA-API device when a render node works, else in software.
#pragma once

#include <memory>

#include "platform/decompression_session.h"

namespace orvan::internal {

int CreateFfmpegDecompressionSession(std::shared_ptr<const VideoFormatDescription> format,
                                     const DecompressionSessionOptions& options, DecompressionOutputCallback callback,
                                     std::unique_ptr<DecompressionSession>& out);

}  // namespace orvan::internal
