#include "platform/pixel_buffer_transfer.h"

#include <algorithm>
#include <vector>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"
#include "platform/bgra_to_i420.h"

namespace orvan::internal {
namespace {

// Holds a read-only lock for one conversion.
class ScopedReadLock {
 public:
  explicit ScopedReadLock(PixelBuffer& buffer) : buffer_(buffer) {
    locked_ = buffer_.LockBaseAddress(kPixelBufferLockReadOnly) == kPixelBufferSuccess;
  }
  ~ScopedReadLock() {
    if (locked_) buffer_.UnlockBaseAddress(kPixelBufferLockReadOnly);
  }
  bool locked() const { return locked_; }

 private:
  PixelBuffer& buffer_;
  bool locked_ = false;
};

struct I420Planes {
  std::vector<uint8_t> storage;
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int strideY = 0;
  int strideUV = 0;

  I420Planes(int width, int height) {
    strideY = width;
    strideUV = (width + 1) / 2;
    const size_t ySize = static_cast<size_t>(strideY) * height;
    const size_t cSize = static_cast<size_t>(strideUV) * ((height + 1) / 2);
    storage.resize(ySize + 2 * cSize);
    y = storage.data();
    u = y + ySize;
    v = u + cSize;
  }
};

// P010 (16-bit samples, value in the high bits) to 8-bit I420 at the same size.
void P010ToI420(const PixelBuffer& src, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v, int strideV) {
  const int width = src.width();
  const int height = src.height();
  for (int row = 0; row < height; ++row) {
    const auto* in = reinterpret_cast<const uint16_t*>(src.baseAddressOfPlane(0) + row * src.bytesPerRowOfPlane(0));
    uint8_t* out = y + static_cast<ptrdiff_t>(row) * strideY;
    for (int col = 0; col < width; ++col) out[col] = static_cast<uint8_t>(in[col] >> 8);
  }
  const int chromaWidth = (width + 1) / 2;
  for (int row = 0; row < (height + 1) / 2; ++row) {
    const auto* in = reinterpret_cast<const uint16_t*>(src.baseAddressOfPlane(1) + row * src.bytesPerRowOfPlane(1));
    uint8_t* outU = u + static_cast<ptrdiff_t>(row) * strideU;
    uint8_t* outV = v + static_cast<ptrdiff_t>(row) * strideV;
    for (int col = 0; col < chromaWidth; ++col) {
      outU[col] = static_cast<uint8_t>(in[2 * col] >> 8);
      outV[col] = static_cast<uint8_t>(in[2 * col + 1] >> 8);
    }
  }
}

// Source-size conversion of a locked buffer.
int ToI420SameSize(const PixelBuffer& src, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v,
                   int strideV) {
  const int w = src.width();
  const int h = src.height();
  switch (src.pixelFormat()) {
    case kPixelFormat420v:
    case kPixelFormat420f:
      return libyuv::NV12ToI420(src.baseAddressOfPlane(0), static_cast<int>(src.bytesPerRowOfPlane(0)),
                                src.baseAddressOfPlane(1), static_cast<int>(src.bytesPerRowOfPlane(1)), y, strideY, u,
                                strideU, v, strideV, w, h) == 0
                 ? kPixelBufferSuccess
                 : kPixelBufferErrorInvalidArgument;
    case kPixelFormatY420:
    case kPixelFormatF420:
      return libyuv::I420Copy(src.baseAddressOfPlane(0), static_cast<int>(src.bytesPerRowOfPlane(0)),
                              src.baseAddressOfPlane(1), static_cast<int>(src.bytesPerRowOfPlane(1)),
                              src.baseAddressOfPlane(2), static_cast<int>(src.bytesPerRowOfPlane(2)), y, strideY, u,
                              strideU, v, strideV, w, h) == 0
                 ? kPixelBufferSuccess
                 : kPixelBufferErrorInvalidArgument;
    case kPixelFormatX420:
    case kPixelFormatXF20:
      P010ToI420(src, y, strideY, u, strideU, v, strideV);
      return kPixelBufferSuccess;
    case kPixelFormatBGRA:
      if (src.baseAddress() == nullptr) return kPixelBufferErrorInvalidArgument;
      BgraToI420Bt709(src.baseAddress(), static_cast<int>(src.bytesPerRow()), y, strideY, u, strideU, v, strideV, w, h);
      return kPixelBufferSuccess;
    default:
      return kPixelBufferErrorInvalidPixelFormat;
  }
}

}  // namespace

int ConvertPixelBufferToI420(PixelBuffer& src, uint8_t* y, int strideY, uint8_t* u, int strideU, uint8_t* v,
                             int strideV, int width, int height) {
  if (width < 1 || height < 1 || y == nullptr || u == nullptr || v == nullptr) return kPixelBufferErrorInvalidArgument;
  if (!GetPixelFormatInfo(src.pixelFormat()).known) return kPixelBufferErrorInvalidPixelFormat;
  ScopedReadLock lock(src);
  if (!lock.locked()) return kPixelBufferErrorInvalidArgument;
  if (src.width() == width && src.height() == height) return ToI420SameSize(src, y, strideY, u, strideU, v, strideV);
  I420Planes full(src.width(), src.height());
  const int status = ToI420SameSize(src, full.y, full.strideY, full.u, full.strideUV, full.v, full.strideUV);
  if (status != kPixelBufferSuccess) return status;
  return libyuv::I420Scale(full.y, full.strideY, full.u, full.strideUV, full.v, full.strideUV, src.width(),
                           src.height(), y, strideY, u, strideU, v, strideV, width, height,
                           libyuv::kFilterBox) == 0
             ? kPixelBufferSuccess
             : kPixelBufferErrorInvalidArgument;
}

int ConvertPixelBufferToNV12(PixelBuffer& src, uint8_t* y, int strideY, uint8_t* uv, int strideUV, int width,
                             int height) {
  if (width < 1 || height < 1 || y == nullptr || uv == nullptr) return kPixelBufferErrorInvalidArgument;
  const uint32_t format = src.pixelFormat();
  if (format == kPixelFormat420v || format == kPixelFormat420f) {
    ScopedReadLock lock(src);
    if (!lock.locked()) return kPixelBufferErrorInvalidArgument;
    const int result =
        libyuv::NV12Scale(src.baseAddressOfPlane(0), static_cast<int>(src.bytesPerRowOfPlane(0)),
                          src.baseAddressOfPlane(1), static_cast<int>(src.bytesPerRowOfPlane(1)), src.width(),
                          src.height(), y, strideY, uv, strideUV, width, height, libyuv::kFilterBox);
    return result == 0 ? kPixelBufferSuccess : kPixelBufferErrorInvalidArgument;
  }
  if ((format == kPixelFormatY420 || format == kPixelFormatF420) && src.width() == width && src.height() == height) {
    ScopedReadLock lock(src);
    if (!lock.locked()) return kPixelBufferErrorInvalidArgument;
    return libyuv::I420ToNV12(src.baseAddressOfPlane(0), static_cast<int>(src.bytesPerRowOfPlane(0)),
                              src.baseAddressOfPlane(1), static_cast<int>(src.bytesPerRowOfPlane(1)),
                              src.baseAddressOfPlane(2), static_cast<int>(src.bytesPerRowOfPlane(2)), y, strideY, uv,
                              strideUV, width, height) == 0
               ? kPixelBufferSuccess
               : kPixelBufferErrorInvalidArgument;
  }
  I420Planes planes(width, height);
  const int status = ConvertPixelBufferToI420(src, planes.y, planes.strideY, planes.u, planes.strideUV, planes.v,
                                              planes.strideUV, width, height);
  if (status != kPixelBufferSuccess) return status;
  return libyuv::I420ToNV12(planes.y, planes.strideY, planes.u, planes.strideUV, planes.v, planes.strideUV, y,
                            strideY, uv, strideUV, width, height) == 0
             ? kPixelBufferSuccess
             : kPixelBufferErrorInvalidArgument;
}

std::unique_ptr<PixelTransferSession> PixelTransferSession::Create() {
  return std::make_unique<PixelTransferSession>();
}

int PixelTransferSession::transferImage(PixelBuffer& src, PixelBuffer& dst) {
  const uint32_t format = dst.pixelFormat();
  if (format != kPixelFormat420v && format != kPixelFormat420f) return kPixelBufferErrorInvalidPixelFormat;
  if (dst.LockBaseAddress(0) != kPixelBufferSuccess) return kPixelBufferErrorInvalidArgument;
  const int status = ConvertPixelBufferToNV12(src, dst.baseAddressOfPlane(0),
                                              static_cast<int>(dst.bytesPerRowOfPlane(0)), dst.baseAddressOfPlane(1),
                                              static_cast<int>(dst.bytesPerRowOfPlane(1)), dst.width(), dst.height());
  dst.UnlockBaseAddress(0);
  return status;
}

}  // namespace orvan::internal
