#include "platform/linux/ffmpeg_decompression_output.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"

namespace orvan::internal {
namespace {

// Stands for any conversion failure; the platform reports it the same way.
constexpr int kConversionFailed = kPixelBufferErrorUnsupported;

bool IsFullRange(const AVFrame& frame) {
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
      return true;
    default:
      return frame.color_range == AVCOL_RANGE_JPEG;
  }
}

YCbCrMatrix MatrixOf(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return YCbCrMatrix::kITU_R_709_2;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return YCbCrMatrix::kITU_R_601_4;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return YCbCrMatrix::kITU_R_2020;
    default: return YCbCrMatrix::kUnspecified;
  }
}

ColorPrimaries PrimariesOf(AVColorPrimaries primaries) {
  switch (primaries) {
    case AVCOL_PRI_BT709: return ColorPrimaries::kITU_R_709_2;
    case AVCOL_PRI_BT470BG: return ColorPrimaries::kEBU_3213;
    case AVCOL_PRI_SMPTE170M:
    case AVCOL_PRI_SMPTE240M: return ColorPrimaries::kSMPTE_C;
    case AVCOL_PRI_BT2020: return ColorPrimaries::kITU_R_2020;
    case AVCOL_PRI_SMPTE432: return ColorPrimaries::kP3_D65;
    default: return ColorPrimaries::kUnspecified;
  }
}

// BT.601 and BT.2020 SDR use the BT.709 curve.
TransferFunction TransferOf(AVColorTransferCharacteristic transfer) {
  switch (transfer) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12: return TransferFunction::kITU_R_709_2;
    case AVCOL_TRC_SMPTE2084: return TransferFunction::kSMPTE_ST_2084_PQ;
    case AVCOL_TRC_ARIB_STD_B67: return TransferFunction::kITU_R_2100_HLG;
    case AVCOL_TRC_IEC61966_2_1: return TransferFunction::kSRGB;
    case AVCOL_TRC_LINEAR: return TransferFunction::kLinear;
    default: return TransferFunction::kUnspecified;
  }
}

}  // namespace

ColorAttachments ColorAttachmentsOf(const AVFrame& frame) {
  ColorAttachments attachments;
  attachments.matrix = MatrixOf(frame.colorspace);
  attachments.primaries = PrimariesOf(frame.color_primaries);
  attachments.transfer = TransferOf(frame.color_trc);
  return attachments;
}

DecodedPictureConverter::~DecodedPictureConverter() { sws_freeContext(scaler_); }

int DecodedPictureConverter::convert(const AVFrame& frame, PixelBufferRef& out) {
  out.reset();
  const int width = frame.width;
  const int height = frame.height;
  const bool fullRange = IsFullRange(frame);
  const uint32_t format = fullRange ? kPixelFormat420f : kPixelFormat420v;
  if (frame.format == AV_PIX_FMT_NV12 && wrap(frame, format, out) == kPixelBufferSuccess) return kPixelBufferSuccess;
  // The software decoders' own layout: lent as it is.
  const bool planar420 = frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
  if (planar420 && wrap(frame, fullRange ? kPixelFormatF420 : kPixelFormatY420, out) == kPixelBufferSuccess) {
    return kPixelBufferSuccess;
  }
  if (!pool_ || pool_->width() != width || pool_->height() != height || pool_->pixelFormat() != format) {
    pool_ = PixelBufferPool::Create(width, height, format);
    if (!pool_) return kPixelBufferErrorInvalidSize;
  }
  PixelBufferRef buffer;
  const int made = pool_->createPixelBuffer(buffer);
  if (made != kPixelBufferSuccess) return made;

  buffer->LockBaseAddress(0);
  uint8_t* dstY = buffer->baseAddressOfPlane(0);
  uint8_t* dstUV = buffer->baseAddressOfPlane(1);
  const int strideY = static_cast<int>(buffer->bytesPerRowOfPlane(0));
  const int strideUV = static_cast<int>(buffer->bytesPerRowOfPlane(1));
  int result = -1;
  switch (frame.format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      // Only reached when the picture could not be wrapped.
      result = libyuv::I420ToNV12(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                                  frame.linesize[2], dstY, strideY, dstUV, strideUV, width, height);
      break;
    case AV_PIX_FMT_NV12:
      // Only reached when the picture could not be wrapped.
      libyuv::CopyPlane(frame.data[0], frame.linesize[0], dstY, strideY, width, height);
      libyuv::CopyPlane(frame.data[1], frame.linesize[1], dstUV, strideUV, 2 * ((width + 1) / 2),
                        (height + 1) / 2);
      result = 0;
      break;
    default: {
      // Other depths and subsamplings (10-bit, 4:2:2, 4:4:4): one general pass.
      const AVPixelFormat source = static_cast<AVPixelFormat>(frame.format);
      scaler_ = sws_getCachedContext(scaler_, width, height, source, width, height, AV_PIX_FMT_NV12,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (scaler_ == nullptr) break;
      const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
      sws_setColorspaceDetails(scaler_, coefficients, fullRange ? 1 : 0, coefficients, fullRange ? 1 : 0, 0,
                               1 << 16, 1 << 16);
      uint8_t* planes[4] = {dstY, dstUV, nullptr, nullptr};
      int strides[4] = {strideY, strideUV, 0, 0};
      result = sws_scale(scaler_, frame.data, frame.linesize, 0, height, planes, strides) == height ? 0 : -1;
      break;
    }
  }
  buffer->UnlockBaseAddress(0);
  if (result != 0) return kConversionFailed;
  buffer->setColorAttachments(ColorAttachmentsOf(frame));
  out = std::move(buffer);
  return kPixelBufferSuccess;
}

int DecodedPictureConverter::wrap(const AVFrame& frame, uint32_t format, PixelBufferRef& out) {
  const int planeCount = GetPixelFormatInfo(format).planeCount;
  if (frame.buf[0] == nullptr) return kConversionFailed;
  // Bottom-up pictures (negative strides) are copied instead.
  for (int p = 0; p < planeCount; ++p) {
    if (frame.data[p] == nullptr || frame.linesize[p] <= 0) return kConversionFailed;
  }
  // A reference of its own keeps the decoder's buffers for the pixel buffer's
  // life, however long it is held after the session reuses or frees the frame.
  AVFrame* held = av_frame_alloc();
  if (held == nullptr) return kPixelBufferErrorAllocationFailed;
  if (av_frame_ref(held, &frame) < 0) {
    av_frame_free(&held);
    return kPixelBufferErrorAllocationFailed;
  }
  const uint8_t* const planes[3] = {held->data[0], held->data[1], held->data[2]};
  const int32_t strides[3] = {held->linesize[0], held->linesize[1], held->linesize[2]};
  PixelBufferRef buffer;
  const int made = PixelBuffer::CreateWithPlanes(frame.width, frame.height, format, planes, strides,
                                                 [held]() mutable { av_frame_free(&held); }, buffer);
  if (made != kPixelBufferSuccess) return made;
  buffer->setColorAttachments(ColorAttachmentsOf(frame));
  out = std::move(buffer);
  return kPixelBufferSuccess;
}

}  // namespace orvan::internal
