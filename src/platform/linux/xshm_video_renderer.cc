#include "platform/linux/xshm_video_renderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "internal/webrtc_compat.h"
#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "libyuv/rotate_argb.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "platform/linux/xshm_render_surface.h"
#include "platform/pixel_buffer.h"
#include "platform/video_render_math.h"

namespace orvan {

using internal::PixelBuffer;
using internal::XShmRenderSurface;

namespace {

constexpr const char* kLogTag = "XShmVideoRenderer";
constexpr const char* kRenderQueueName = "io.orvan.xshm.render";

constexpr int kInitNoImage = -3;
constexpr int kInitNotAView = -4;
constexpr uint32_t kOpaqueBlack = 0xff000000;
// A picture is drawn and put whole at least this often, whatever changed:
// a window the server lost part of without telling heals within it.
constexpr int64_t kFullPresentIntervalUs = 1'000'000;
// View rows around those a changed picture row maps to that a scaling
// filter also reads it into.
constexpr int kScaledRowsMargin = 2;

// A picture in planes: either I420 (y, u, v) or one plane of libyuv ARGB
// (bytes B, G, R, A).
struct Picture {
  bool packed = false;
  bool nv12 = false;  // y and interleaved chroma in u (strideU), not yet split
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
  int width = 0;
  int height = 0;
};

// Growable storage for one intermediate picture.
struct Plane3 {
  std::vector<uint8_t> bytes;

  Picture i420(int width, int height) {
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const size_t lumaSize = static_cast<size_t>(width) * height;
    const size_t chromaSize = static_cast<size_t>(chromaWidth) * chromaHeight;
    bytes.resize(lumaSize + 2 * chromaSize);
    Picture p;
    p.y = bytes.data();
    p.u = bytes.data() + lumaSize;
    p.v = bytes.data() + lumaSize + chromaSize;
    p.strideY = width;
    p.strideU = chromaWidth;
    p.strideV = chromaWidth;
    p.width = width;
    p.height = height;
    return p;
  }

  Picture argb(int width, int height) {
    bytes.resize(static_cast<size_t>(width) * height * 4);
    Picture p;
    p.packed = true;
    p.y = bytes.data();
    p.strideY = width * 4;
    p.width = width;
    p.height = height;
    return p;
  }
};

uint8_t* Writable(const uint8_t* p) { return const_cast<uint8_t*>(p); }

const libyuv::YuvConstants* ConstantsFor(internal::YCbCrMatrix matrix, bool fullRange) {
  switch (matrix) {
    case internal::YCbCrMatrix::kITU_R_601_4:
      return fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    case internal::YCbCrMatrix::kITU_R_2020:
      return fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    default:
      return fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
  }
}

// libyuv's YUV-to-RGB rows hold the Cb-to-blue factor in a signed byte of
// 1/64 steps, so it stops at 2.0, below what video range needs (2.017 for
// BT.601, 2.112 for BT.709, 2.142 for BT.2020): saturated blues and yellows
// would come out up to 12 levels off. Stretching Cb around 128 by the missing
// share beforehand gives the right blue; green moves by under 1.5 levels.
using ChromaTable = std::array<uint8_t, 256>;
constexpr float kLibyuvCbToBlueLimit = 2.0f;

ChromaTable BlueChromaTableFor(internal::YCbCrMatrix matrix) {
  const float cbToBlue = internal::YuvToRgbFor(matrix, false).columns[1][2];
  const float stretch = std::max(1.0f, cbToBlue / kLibyuvCbToBlueLimit);
  ChromaTable table{};
  for (int cb = 0; cb < 256; ++cb) {
    table[cb] = static_cast<uint8_t>(std::clamp(std::lround(128.0f + (cb - 128) * stretch), 0L, 255L));
  }
  return table;
}

const ChromaTable& BlueChromaTable(internal::YCbCrMatrix matrix) {
  static const ChromaTable bt601 = BlueChromaTableFor(internal::YCbCrMatrix::kITU_R_601_4);
  static const ChromaTable bt2020 = BlueChromaTableFor(internal::YCbCrMatrix::kITU_R_2020);
  static const ChromaTable bt709 = BlueChromaTableFor(internal::YCbCrMatrix::kITU_R_709_2);
  switch (matrix) {
    case internal::YCbCrMatrix::kITU_R_601_4:
      return bt601;
    case internal::YCbCrMatrix::kITU_R_2020:
      return bt2020;
    default:
      return bt709;
  }
}

libyuv::RotationMode RotationModeOf(int degrees) {
  switch (degrees) {
    case 90:
      return libyuv::kRotate90;
    case 180:
      return libyuv::kRotate180;
    case 270:
      return libyuv::kRotate270;
    default:
      return libyuv::kRotate0;
  }
}

// Where the picture goes in the view and which part of it is shown.
struct Layout {
  int cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;  // in the picture
  int x = 0, y = 0, width = 0, height = 0;                  // in the view
  bool operator==(const Layout&) const = default;
};

Layout LayoutFor(int pictureWidth, int pictureHeight, VideoScaleMode mode, int viewWidth, int viewHeight) {
  Layout l;
  l.cropWidth = pictureWidth;
  l.cropHeight = pictureHeight;
  const int64_t pw = pictureWidth;
  const int64_t ph = pictureHeight;
  const bool viewWider = static_cast<int64_t>(viewWidth) * ph > static_cast<int64_t>(viewHeight) * pw;
  if (mode == VideoScaleMode::Fill) {
    l.width = viewWidth;
    l.height = viewHeight;
    if (viewWider) {
      l.cropHeight = static_cast<int>(std::max<int64_t>(1, viewHeight * pw / viewWidth));
    } else {
      l.cropWidth = static_cast<int>(std::max<int64_t>(1, viewWidth * ph / viewHeight));
    }
    // Even offsets keep the chroma of a 4:2:0 picture aligned.
    l.cropX = ((pictureWidth - l.cropWidth) / 2) & ~1;
    l.cropY = ((pictureHeight - l.cropHeight) / 2) & ~1;
    return l;
  }
  if (viewWider) {
    l.height = viewHeight;
    l.width = static_cast<int>(std::max<int64_t>(1, (viewHeight * pw + ph / 2) / ph));
  } else {
    l.width = viewWidth;
    l.height = static_cast<int>(std::max<int64_t>(1, (viewWidth * ph + pw / 2) / pw));
  }
  l.x = (viewWidth - l.width) / 2;
  l.y = (viewHeight - l.height) / 2;
  return l;
}

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The picture the image was last drawn from, kept row by row: the next
// picture is compared with it and only the rows that differ are drawn and
// put, which for a shared screen is mostly a few rows. Compared with a copy
// rather than with the last frame itself, whose producer may have written
// into it since.
class ShownPicture {
 public:
  // What decides the image's pixels besides the picture's samples.
  struct Setting {
    bool packed = false;
    bool nv12 = false;
    int width = 0;
    int height = 0;
    internal::YCbCrMatrix matrix = internal::YCbCrMatrix::kUnspecified;
    bool fullRange = false;
    int viewWidth = 0;
    int viewHeight = 0;
    Layout layout;
    bool operator==(const Setting&) const = default;
  };

  // The image shows a picture drawn with `setting`.
  bool matches(const Setting& setting) const { return valid_ && setting == setting_; }
  void invalidate() { valid_ = false; }

  // Picture rows [top, bottom) that differ from the kept ones, in whole
  // chroma rows (top even); top == bottom when none does. The picture has
  // the kept setting.
  std::pair<int, int> changedRows(const Picture& picture) const {
    const int pairs = (picture.height + 1) / 2;
    int first = 0;
    while (first < pairs && !pairDiffers(picture, first)) ++first;
    if (first == pairs) return {0, 0};
    int last = pairs - 1;
    while (last > first && !pairDiffers(picture, last)) --last;
    return {2 * first, std::min(picture.height, 2 * last + 2)};
  }

  // Takes rows [top, bottom) of `picture` (all of them unless the kept
  // setting is `setting`).
  void keep(const Picture& picture, const Setting& setting, int top, int bottom) {
    if (!matches(setting)) {
      setting_ = setting;
      lumaBytes_ = picture.packed ? 4 * picture.width : picture.width;
      chromaBytes_ = picture.packed ? 0 : (picture.nv12 ? 2 : 1) * ((picture.width + 1) / 2);
      const size_t chromaRows = static_cast<size_t>(picture.height + 1) / 2;
      luma_.resize(static_cast<size_t>(lumaBytes_) * picture.height);
      u_.resize(static_cast<size_t>(chromaBytes_) * chromaRows);
      v_.resize(picture.nv12 ? 0 : u_.size());
      top = 0;
      bottom = picture.height;
      valid_ = true;
    }
    for (int row = top; row < bottom; ++row) {
      std::memcpy(lumaRow(row), picture.y + static_cast<size_t>(row) * picture.strideY, lumaBytes_);
    }
    for (int row = top / 2; row < (bottom + 1) / 2 && chromaBytes_ > 0; ++row) {
      std::memcpy(uRow(row), picture.u + static_cast<size_t>(row) * picture.strideU, chromaBytes_);
      if (!v_.empty()) std::memcpy(vRow(row), picture.v + static_cast<size_t>(row) * picture.strideV, chromaBytes_);
    }
  }

  // When the image was last drawn whole.
  int64_t fullUs = 0;

 private:
  uint8_t* lumaRow(int row) { return luma_.data() + static_cast<size_t>(row) * lumaBytes_; }
  uint8_t* uRow(int row) { return u_.data() + static_cast<size_t>(row) * chromaBytes_; }
  uint8_t* vRow(int row) { return v_.data() + static_cast<size_t>(row) * chromaBytes_; }
  const uint8_t* lumaRow(int row) const { return luma_.data() + static_cast<size_t>(row) * lumaBytes_; }
  const uint8_t* uRow(int row) const { return u_.data() + static_cast<size_t>(row) * chromaBytes_; }
  const uint8_t* vRow(int row) const { return v_.data() + static_cast<size_t>(row) * chromaBytes_; }

  // Rows 2 * pair and 2 * pair + 1 with their chroma row.
  bool pairDiffers(const Picture& picture, int pair) const {
    for (int row = 2 * pair; row < std::min(picture.height, 2 * pair + 2); ++row) {
      if (std::memcmp(lumaRow(row), picture.y + static_cast<size_t>(row) * picture.strideY, lumaBytes_) != 0) {
        return true;
      }
    }
    if (chromaBytes_ == 0) return false;
    if (std::memcmp(uRow(pair), picture.u + static_cast<size_t>(pair) * picture.strideU, chromaBytes_) != 0) {
      return true;
    }
    return !v_.empty() &&
           std::memcmp(vRow(pair), picture.v + static_cast<size_t>(pair) * picture.strideV, chromaBytes_) != 0;
  }

  bool valid_ = false;
  Setting setting_;
  size_t lumaBytes_ = 0;
  size_t chromaBytes_ = 0;
  std::vector<uint8_t> luma_;
  std::vector<uint8_t> u_;  // Cb, or interleaved Cb Cr (NV12)
  std::vector<uint8_t> v_;
};

}  // namespace

struct XShmVideoRenderer::Scratch {
  Plane3 source;
  Plane3 turned;
  Plane3 mirrored;
  Plane3 scaled;
  std::vector<uint8_t> blueChroma;  // Cb stretched for libyuv (BlueChromaTable)
  ShownPicture shown;
};

XShmVideoRenderer::XShmVideoRenderer()
    : LatchedVideoRenderer(kLogTag, kRenderQueueName), scratch_(std::make_unique<Scratch>()) {}

XShmVideoRenderer::~XShmVideoRenderer() { shutdown(); }

bool XShmVideoRenderer::available() const { return true; }

bool XShmVideoRenderer::usesSharedMemory() const { return sharedMemory_.load(std::memory_order_acquire); }

int XShmVideoRenderer::bindView(const NativeX11View& view, unsigned long* window, std::string* error) {
  auto failure = XShmRenderSurface::Failure::kNotAView;
  surface_ = XShmRenderSurface::Create(view.display, view.window, &failure, error);
  if (!surface_) return failure == XShmRenderSurface::Failure::kNotAView ? kInitNotAView : kInitNoImage;
  *window = surface_->window();
  sharedMemory_.store(surface_->sharedMemory(), std::memory_order_release);
  return kInitOk;
}

void XShmVideoRenderer::unbindView() { surface_.reset(); }

bool XShmVideoRenderer::prepareView() { return surface_->prepare(); }

bool XShmVideoRenderer::drawBlack(std::string* error) {
  scratch_->shown.invalidate();
  libyuv::ARGBRect(surface_->pixels(), surface_->stride(), 0, 0, surface_->width(), surface_->height(), kOpaqueBlack);
  return surface_->present(error);
}

bool XShmVideoRenderer::drawFrame(const IVideoFrame& frame, const Placement& placement, std::string* error) {
  Scratch& s = *scratch_;
  Picture picture;
  internal::YCbCrMatrix matrix = internal::YCbCrMatrix::kUnspecified;
  bool fullRange = false;
  std::shared_ptr<IVideoFrame> converted;  // keeps a toI420() copy alive
  PixelBuffer* locked = nullptr;

  // 1. The frame as I420 or ARGB planes.
  auto* buffer = static_cast<PixelBuffer*>(frame.nativeBuffer());
  const uint32_t format = buffer != nullptr ? buffer->pixelFormat() : 0;
  const bool nv12Buffer = format == internal::kPixelFormat420v || format == internal::kPixelFormat420f;
  const bool p010Buffer = format == internal::kPixelFormatX420 || format == internal::kPixelFormatXF20;
  const bool i420Buffer = format == internal::kPixelFormatY420 || format == internal::kPixelFormatF420;
  if (buffer != nullptr && (nv12Buffer || p010Buffer || i420Buffer || format == internal::kPixelFormatBGRA)) {
    if (buffer->LockBaseAddress(internal::kPixelBufferLockReadOnly) != internal::kPixelBufferSuccess) {
      *error = "the pixel buffer cannot be read";
      return false;
    }
    locked = buffer;
    const int w = buffer->width();
    const int h = buffer->height();
    if (p010Buffer) {
      // The 10 bits sit in the high bits of 16: the high byte is the 8-bit sample.
      constexpr int kHighByte = 256;
      const int chromaWidth = (w + 1) / 2;
      const int chromaHeight = (h + 1) / 2;
      Picture eight = s.turned.i420(w * 2, h);  // luma, then interleaved chroma
      uint8_t* luma = Writable(eight.y);
      uint8_t* chroma = luma + static_cast<size_t>(w) * h;
      libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(buffer->baseAddressOfPlane(0)),
                                static_cast<int>(buffer->bytesPerRowOfPlane(0) / 2), luma, w, kHighByte, w, h);
      libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(buffer->baseAddressOfPlane(1)),
                                static_cast<int>(buffer->bytesPerRowOfPlane(1) / 2), chroma, chromaWidth * 2,
                                kHighByte, chromaWidth * 2, chromaHeight);
      picture = s.source.i420(w, h);
      libyuv::NV12ToI420(luma, w, chroma, chromaWidth * 2, Writable(picture.y), picture.strideY,
                         Writable(picture.u), picture.strideU, Writable(picture.v), picture.strideV, w, h);
      matrix = buffer->colorAttachments().matrix;
      fullRange = internal::GetPixelFormatInfo(format).fullRange;
    } else if (i420Buffer) {
      picture.y = buffer->baseAddressOfPlane(0);
      picture.strideY = static_cast<int>(buffer->bytesPerRowOfPlane(0));
      picture.u = buffer->baseAddressOfPlane(1);
      picture.strideU = static_cast<int>(buffer->bytesPerRowOfPlane(1));
      picture.v = buffer->baseAddressOfPlane(2);
      picture.strideV = static_cast<int>(buffer->bytesPerRowOfPlane(2));
      picture.width = w;
      picture.height = h;
      matrix = buffer->colorAttachments().matrix;
      fullRange = internal::GetPixelFormatInfo(format).fullRange;
    } else if (nv12Buffer) {
      // Split only when turned, mirrored or scaled: a picture of the view's
      // size is converted straight from the buffer.
      picture.nv12 = true;
      picture.y = buffer->baseAddressOfPlane(0);
      picture.strideY = static_cast<int>(buffer->bytesPerRowOfPlane(0));
      picture.u = buffer->baseAddressOfPlane(1);
      picture.strideU = static_cast<int>(buffer->bytesPerRowOfPlane(1));
      picture.v = picture.u;
      picture.width = w;
      picture.height = h;
      matrix = buffer->colorAttachments().matrix;
      fullRange = internal::GetPixelFormatInfo(format).fullRange;
    } else {
      picture.packed = true;
      picture.y = buffer->baseAddressOfPlane(0);
      picture.strideY = static_cast<int>(buffer->bytesPerRowOfPlane(0));
      picture.width = w;
      picture.height = h;
    }
  } else {
    const IVideoFrame* source = &frame;
    const VideoFrameType type = frame.type();
    if (type != VideoFrameType::I420 && type != VideoFrameType::NV12 && type != VideoFrameType::RGBA &&
        type != VideoFrameType::BGRA) {
      converted = frame.toI420();
      if (!converted) {
        *error = "no drawable planes in a frame of type " + std::to_string(static_cast<int>(type));
        return false;
      }
      source = converted.get();
      if (buffer != nullptr) {
        matrix = buffer->colorAttachments().matrix;
        fullRange = internal::GetPixelFormatInfo(format).fullRange;
      }
    }
    const int w = source->width();
    const int h = source->height();
    switch (source->type()) {
      case VideoFrameType::I420:
        picture.y = source->dataY();
        picture.u = source->dataU();
        picture.v = source->dataV();
        picture.strideY = source->strideY();
        picture.strideU = source->strideU();
        picture.strideV = source->strideV();
        picture.width = w;
        picture.height = h;
        break;
      case VideoFrameType::NV12:
        if (source->dataY() == nullptr || source->dataUV() == nullptr) break;
        picture = s.source.i420(w, h);
        libyuv::NV12ToI420(source->dataY(), source->strideY(), source->dataUV(), source->strideUV(),
                           Writable(picture.y), picture.strideY, Writable(picture.u), picture.strideU,
                           Writable(picture.v), picture.strideV, w, h);
        break;
      case VideoFrameType::RGBA:
        if (source->dataY() == nullptr) break;
        picture = s.source.argb(w, h);
        libyuv::ABGRToARGB(source->dataY(), source->strideY(), Writable(picture.y), picture.strideY, w, h);
        break;
      case VideoFrameType::BGRA:
        picture.packed = true;
        picture.y = source->dataY();
        picture.strideY = source->strideY();
        picture.width = w;
        picture.height = h;
        break;
      default:
        break;
    }
  }
  const auto unlock = [&] {
    if (locked != nullptr) locked->UnlockBaseAddress(internal::kPixelBufferLockReadOnly);
  };
  if (picture.y == nullptr || (!picture.packed && (picture.u == nullptr || picture.v == nullptr)) ||
      picture.width < 1 || picture.height < 1) {
    unlock();
    *error = "no drawable planes in a frame of type " + std::to_string(static_cast<int>(frame.type()));
    return false;
  }

  const auto splitChroma = [&] {
    if (!picture.nv12) return;
    Picture split = s.source.i420(picture.width, picture.height);
    libyuv::NV12ToI420(picture.y, picture.strideY, picture.u, picture.strideU, Writable(split.y), split.strideY,
                       Writable(split.u), split.strideU, Writable(split.v), split.strideV, picture.width,
                       picture.height);
    picture = split;
  };

  // 2. Turned, then mirrored, as the viewer sees it.
  if (placement.rotation != 0 || placement.mirror) splitChroma();
  if (placement.rotation != 0) {
    const bool sideways = placement.rotation == 90 || placement.rotation == 270;
    const int w = sideways ? picture.height : picture.width;
    const int h = sideways ? picture.width : picture.height;
    Picture turned = picture.packed ? s.turned.argb(w, h) : s.turned.i420(w, h);
    if (picture.packed) {
      libyuv::ARGBRotate(picture.y, picture.strideY, Writable(turned.y), turned.strideY, picture.width,
                         picture.height, RotationModeOf(placement.rotation));
    } else {
      libyuv::I420Rotate(picture.y, picture.strideY, picture.u, picture.strideU, picture.v, picture.strideV,
                         Writable(turned.y), turned.strideY, Writable(turned.u), turned.strideU, Writable(turned.v),
                         turned.strideV, picture.width, picture.height, RotationModeOf(placement.rotation));
    }
    picture = turned;
  }
  if (placement.mirror) {
    Picture mirrored =
        picture.packed ? s.mirrored.argb(picture.width, picture.height) : s.mirrored.i420(picture.width, picture.height);
    if (picture.packed) {
      libyuv::ARGBMirror(picture.y, picture.strideY, Writable(mirrored.y), mirrored.strideY, picture.width,
                         picture.height);
    } else {
      libyuv::I420Mirror(picture.y, picture.strideY, picture.u, picture.strideU, picture.v, picture.strideV,
                         Writable(mirrored.y), mirrored.strideY, Writable(mirrored.u), mirrored.strideU,
                         Writable(mirrored.v), mirrored.strideV, picture.width, picture.height);
    }
    picture = mirrored;
  }

  // 3. Cropped and scaled into the image, black around it; only the rows
  // that differ from the picture drawn last, when nothing else changed.
  uint8_t* image = surface_->pixels();
  const int stride = surface_->stride();
  const int viewWidth = surface_->width();
  const int viewHeight = surface_->height();
  const Layout l = LayoutFor(picture.width, picture.height, placement.mode, viewWidth, viewHeight);
  const bool sameSize = l.cropWidth == l.width && l.cropHeight == l.height;
  const bool whole = sameSize && l.cropX == 0 && l.cropY == 0;
  const bool nv12Direct = picture.nv12 && fullRange && whole;
  if (!nv12Direct) splitChroma();
  const bool stale = surface_->takeStale();
  const int64_t nowUs = SteadyUs();
  const ShownPicture::Setting setting{picture.packed, picture.nv12, picture.width, picture.height,
                                      matrix,         fullRange,    viewWidth,     viewHeight,
                                      l};
  const bool full = stale || !s.shown.matches(setting) || nowUs - s.shown.fullUs >= kFullPresentIntervalUs;
  // Source rows [top, bottom) are drawn.
  int top = 0;
  int bottom = picture.height;
  if (full) {
    s.shown.invalidate();
  } else {
    std::tie(top, bottom) = s.shown.changedRows(picture);
    if (top >= bottom) {
      // The window shows this picture already.
      unlock();
      return true;
    }
  }
  s.shown.keep(picture, setting, top, bottom);
  if (full) s.shown.fullUs = nowUs;
  // A draw that fails leaves the image unknown: the next one is whole.
  const auto present = [&](int viewTop, int rows) {
    unlock();
    if (surface_->presentRows(viewTop, rows, error)) return true;
    s.shown.invalidate();
    return false;
  };

  if (full) {
    if (l.y > 0) libyuv::ARGBRect(image, stride, 0, 0, viewWidth, l.y, kOpaqueBlack);
    if (l.y + l.height < viewHeight)
      libyuv::ARGBRect(image, stride, 0, l.y + l.height, viewWidth, viewHeight - l.y - l.height, kOpaqueBlack);
    if (l.x > 0) libyuv::ARGBRect(image, stride, 0, l.y, l.x, l.height, kOpaqueBlack);
    if (l.x + l.width < viewWidth)
      libyuv::ARGBRect(image, stride, l.x + l.width, l.y, viewWidth - l.x - l.width, l.height, kOpaqueBlack);
  }
  uint8_t* target = image + static_cast<size_t>(l.y) * stride + static_cast<size_t>(l.x) * 4;
  // Unscaled, each image row comes from its own picture row (and chroma row):
  // the changed rows alone are converted. Scaled, the whole picture is, and
  // the view rows the changed ones reach (with the filter's reach) are put.
  const int drawTop = whole ? top : 0;
  const int drawRows = whole ? bottom - top : picture.height;
  const auto rowsAt = [](const Picture& p, int row) {
    Picture band = p;
    band.y = p.y + static_cast<size_t>(row) * p.strideY;
    if (!p.packed) {
      band.u = p.u + static_cast<size_t>(row / 2) * p.strideU;
      band.v = p.v + static_cast<size_t>(row / 2) * p.strideV;
    }
    return band;
  };
  if (nv12Direct) {
    const Picture band = rowsAt(picture, drawTop);
    libyuv::NV12ToARGBMatrix(band.y, band.strideY, band.u, band.strideU, target + static_cast<size_t>(drawTop) * stride,
                             stride, ConstantsFor(matrix, fullRange), l.width, drawRows);
    return full ? present(0, viewHeight) : present(l.y + drawTop, drawRows);
  }
  if (picture.packed) {
    const uint8_t* from = picture.y + static_cast<size_t>(l.cropY) * picture.strideY + static_cast<size_t>(l.cropX) * 4;
    if (whole) {
      libyuv::ARGBCopy(from + static_cast<size_t>(drawTop) * picture.strideY, picture.strideY,
                       target + static_cast<size_t>(drawTop) * stride, stride, l.width, drawRows);
    } else {
      libyuv::ARGBScale(from, picture.strideY, l.cropWidth, l.cropHeight, target, stride, l.width, l.height,
                        libyuv::kFilterBox);
    }
  } else {
    const uint8_t* y = picture.y + static_cast<size_t>(l.cropY) * picture.strideY + l.cropX;
    const uint8_t* u = picture.u + static_cast<size_t>(l.cropY / 2) * picture.strideU + l.cropX / 2;
    const uint8_t* v = picture.v + static_cast<size_t>(l.cropY / 2) * picture.strideV + l.cropX / 2;
    Picture scaled = picture;
    scaled.y = y;
    scaled.u = u;
    scaled.v = v;
    if (!sameSize) {
      scaled = s.scaled.i420(l.width, l.height);
      libyuv::I420Scale(y, picture.strideY, u, picture.strideU, v, picture.strideV, l.cropWidth, l.cropHeight,
                        Writable(scaled.y), scaled.strideY, Writable(scaled.u), scaled.strideU, Writable(scaled.v),
                        scaled.strideV, l.width, l.height, libyuv::kFilterBox);
    }
    if (whole) scaled = rowsAt(scaled, drawTop);
    const int outRows = whole ? drawRows : l.height;
    if (!fullRange) {
      const ChromaTable& table = BlueChromaTable(matrix);
      const int chromaWidth = (l.width + 1) / 2;
      const int chromaHeight = (outRows + 1) / 2;
      s.blueChroma.resize(static_cast<size_t>(chromaWidth) * static_cast<size_t>(chromaHeight));
      for (int row = 0; row < chromaHeight; ++row) {
        const uint8_t* in = scaled.u + static_cast<size_t>(row) * scaled.strideU;
        uint8_t* out = s.blueChroma.data() + static_cast<size_t>(row) * chromaWidth;
        for (int col = 0; col < chromaWidth; ++col) out[col] = table[in[col]];
      }
      scaled.u = s.blueChroma.data();
      scaled.strideU = chromaWidth;
    }
    libyuv::I420ToARGBMatrix(scaled.y, scaled.strideY, scaled.u, scaled.strideU, scaled.v, scaled.strideV,
                             target + static_cast<size_t>(whole ? drawTop : 0) * stride, stride,
                             ConstantsFor(matrix, fullRange), l.width, outRows);
  }
  if (full) return present(0, viewHeight);
  if (whole) return present(l.y + drawTop, drawRows);
  // View rows the changed picture rows reach, widened by the scaling
  // filter's taps.
  const int64_t cropTop = std::max(0, top - l.cropY);
  const int64_t cropBottom = std::min(l.cropHeight, bottom - l.cropY);
  if (cropTop >= cropBottom) {
    unlock();
    return true;  // the change lies outside the part shown
  }
  const int viewTop = static_cast<int>(cropTop * l.height / l.cropHeight) - kScaledRowsMargin;
  const int viewBottom = static_cast<int>((cropBottom * l.height + l.cropHeight - 1) / l.cropHeight) + kScaledRowsMargin;
  const int from = std::max(0, viewTop);
  const int to = std::min(l.height, viewBottom);
  return present(l.y + from, to - from);
}

std::unique_ptr<IVideoRenderer> createXShmVideoRenderer() { return std::make_unique<XShmVideoRenderer>(); }

}  // namespace orvan
