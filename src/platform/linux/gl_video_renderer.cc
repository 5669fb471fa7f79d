#include "platform/linux/gl_video_renderer.h"

#include <string>
#include <utility>

#include "internal/webrtc_compat.h"
#include "platform/linux/video_render_surface.h"
#include "platform/pixel_buffer.h"
#include "platform/video_render_math.h"

namespace orvan {

using internal::PixelBuffer;
using internal::PlaneFormat;
using internal::PlaneView;
using internal::VideoRenderSurface;

namespace {

constexpr const char* kLogTag = "GlVideoRenderer";
constexpr const char* kRenderQueueName = "io.orvan.gl.render";

constexpr int kInitNoContext = -3;
constexpr int kInitNotAView = -4;

bool DrawnDirectly(uint32_t format) {
  return format == internal::kPixelFormat420v || format == internal::kPixelFormat420f ||
         format == internal::kPixelFormatY420 || format == internal::kPixelFormatF420 ||
         format == internal::kPixelFormatX420 || format == internal::kPixelFormatXF20 ||
         format == internal::kPixelFormatBGRA;
}

PlaneView PlaneOf(const PixelBuffer& buffer, int plane, PlaneFormat format) {
  return {buffer.baseAddressOfPlane(plane), static_cast<int32_t>(buffer.bytesPerRowOfPlane(plane)),
          buffer.widthOfPlane(plane), buffer.heightOfPlane(plane), format};
}

}  // namespace

// What one draw uploads: two or three YUV planes or one RGB plane, and what
// keeps their memory valid until the draw is done.
struct GlVideoRenderer::Picture {
  bool yuv = true;
  int planeCount = 2;  // of a YUV picture: luma and chroma, or luma, Cb and Cr
  PlaneView planes[3];
  internal::YCbCrMatrix matrix = internal::YCbCrMatrix::kUnspecified;
  bool fullRange = false;
  int width = 0;
  int height = 0;
  PixelBuffer* lockedBuffer = nullptr;        // unlocked after the draw
  std::shared_ptr<IVideoFrame> converted;     // a toI420() copy
};

GlVideoRenderer::GlVideoRenderer() : LatchedVideoRenderer(kLogTag, kRenderQueueName) {}

GlVideoRenderer::~GlVideoRenderer() { shutdown(); }

bool GlVideoRenderer::available() const { return internal::OpenGlOnX11Available(); }

int GlVideoRenderer::bindView(const NativeX11View& view, unsigned long* window, std::string* error) {
  auto failure = VideoRenderSurface::Failure::kContext;
  surface_ = VideoRenderSurface::Create(view.display, view.window, &failure, error);
  if (failure != VideoRenderSurface::Failure::kNone) {
    surface_.reset();
    return failure == VideoRenderSurface::Failure::kNotAView ? kInitNotAView : kInitNoContext;
  }
  *window = surface_->window();
  return kInitOk;
}

void GlVideoRenderer::unbindView() { surface_.reset(); }

bool GlVideoRenderer::prepareView() { return surface_->prepare(); }

bool GlVideoRenderer::drawBlack(std::string* error) {
  surface_->drawBlack();
  return surface_->present(error);
}

bool GlVideoRenderer::preparePicture(const IVideoFrame& frame, Picture* picture) {
  picture->width = frame.width();
  picture->height = frame.height();
  auto* buffer = static_cast<PixelBuffer*>(frame.nativeBuffer());
  if (buffer != nullptr && DrawnDirectly(buffer->pixelFormat())) {
    if (buffer->LockBaseAddress(internal::kPixelBufferLockReadOnly) != internal::kPixelBufferSuccess) return false;
    picture->lockedBuffer = buffer;
    picture->width = buffer->width();
    picture->height = buffer->height();
    const internal::PixelFormatInfo info = internal::GetPixelFormatInfo(buffer->pixelFormat());
    if (buffer->pixelFormat() == internal::kPixelFormatBGRA) {
      picture->yuv = false;
      picture->planes[0] = PlaneOf(*buffer, 0, PlaneFormat::kBGRA8);
      return true;
    }
    const bool tenBit = info.bitDepth > 8;
    picture->planeCount = info.planeCount;
    picture->planes[0] = PlaneOf(*buffer, 0, tenBit ? PlaneFormat::kR16 : PlaneFormat::kR8);
    if (info.planeCount == 3) {
      picture->planes[1] = PlaneOf(*buffer, 1, PlaneFormat::kR8);
      picture->planes[2] = PlaneOf(*buffer, 2, PlaneFormat::kR8);
    } else {
      picture->planes[1] = PlaneOf(*buffer, 1, tenBit ? PlaneFormat::kRG16 : PlaneFormat::kRG8);
    }
    picture->matrix = buffer->colorAttachments().matrix;
    picture->fullRange = info.fullRange;
    return true;
  }

  const IVideoFrame* source = &frame;
  const VideoFrameType type = frame.type();
  if (type != VideoFrameType::I420 && type != VideoFrameType::NV12 && type != VideoFrameType::RGBA &&
      type != VideoFrameType::BGRA) {
    picture->converted = frame.toI420();
    if (!picture->converted) return false;
    source = picture->converted.get();
  }
  const int width = source->width();
  const int height = source->height();
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  picture->width = width;
  picture->height = height;
  switch (source->type()) {
    case VideoFrameType::RGBA:
    case VideoFrameType::BGRA:
      picture->yuv = false;
      picture->planes[0] = {source->dataY(), source->strideY(), width, height,
                            source->type() == VideoFrameType::RGBA ? PlaneFormat::kRGBA8 : PlaneFormat::kBGRA8};
      return source->dataY() != nullptr;
    case VideoFrameType::NV12:
      picture->planes[0] = {source->dataY(), source->strideY(), width, height, PlaneFormat::kR8};
      picture->planes[1] = {source->dataUV(), source->strideUV(), chromaWidth, chromaHeight, PlaneFormat::kRG8};
      return source->dataY() != nullptr && source->dataUV() != nullptr;
    case VideoFrameType::I420: {
      if (source->dataY() == nullptr || source->dataU() == nullptr || source->dataV() == nullptr) return false;
      if (width < 1 || height < 1) return false;
      picture->planeCount = 3;
      picture->planes[0] = {source->dataY(), source->strideY(), width, height, PlaneFormat::kR8};
      picture->planes[1] = {source->dataU(), source->strideU(), chromaWidth, chromaHeight, PlaneFormat::kR8};
      picture->planes[2] = {source->dataV(), source->strideV(), chromaWidth, chromaHeight, PlaneFormat::kR8};
      return true;
    }
  }
  return false;
}

bool GlVideoRenderer::drawFrame(const IVideoFrame& frame, const Placement& placement, std::string* error) {
  Picture picture;
  if (!preparePicture(frame, &picture)) {
    if (picture.lockedBuffer != nullptr) picture.lockedBuffer->UnlockBaseAddress(internal::kPixelBufferLockReadOnly);
    *error = "no drawable planes in a frame of type " + std::to_string(static_cast<int>(frame.type()));
    return false;
  }
  const internal::QuadVertices quad = internal::QuadFor(picture.width, picture.height, placement.rotation,
                                                        placement.mirror, placement.mode, surface_->width(),
                                                        surface_->height());
  const internal::YuvToRgb conversion = internal::YuvToRgbFor(picture.matrix, picture.fullRange);
  bool drawn = false;
  if (!picture.yuv) {
    drawn = surface_->drawRgb(picture.planes[0], quad, error);
  } else if (picture.planeCount == 3) {
    drawn = surface_->drawPlanarYuv(picture.planes[0], picture.planes[1], picture.planes[2], conversion, quad, error);
  } else {
    drawn = surface_->drawYuv(picture.planes[0], picture.planes[1], conversion, quad, error);
  }
  if (picture.lockedBuffer != nullptr) picture.lockedBuffer->UnlockBaseAddress(internal::kPixelBufferLockReadOnly);
  return drawn && surface_->present(error);
}

std::unique_ptr<IVideoRenderer> createGlVideoRenderer() {
  if (!internal::OpenGlOnX11Available()) {
    RTC_LOG(LS_WARNING) << kLogTag << ": OpenGL unavailable";
    return nullptr;
  }
  return std::make_unique<GlVideoRenderer>();
}

}  // namespace orvan
