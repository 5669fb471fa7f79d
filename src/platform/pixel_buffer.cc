#include "platform/pixel_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace orvan::internal {

struct PixelBufferRecycleBin {
  std::mutex mutex;
  std::vector<uint8_t*> idle;
  size_t maximumIdle = 0;
  size_t allocated = 0;
  bool poolAlive = true;
};

namespace {

// Largest side this layer allocates; keeps every size computation far from
// overflow.
constexpr int32_t kMaxSide = 16384;

struct Layout {
  int planeCount = 0;
  size_t offsets[3] = {0, 0, 0};
  size_t strides[3] = {0, 0, 0};
  size_t size = 0;
};

size_t AlignUp(size_t n) { return (n + kPixelBufferAlignment - 1) / kPixelBufferAlignment * kPixelBufferAlignment; }

// Planes after the first hold 4:2:0 chroma: Cb/Cr pairs (bi-planar) or one
// component each (tri-planar).
size_t RowBytes(const PixelFormatInfo& info, int plane, int32_t width) {
  size_t samples = static_cast<size_t>(width);
  if (plane > 0) samples = (static_cast<size_t>(width) + 1) / 2 * (info.biPlanar ? 2 : 1);
  return samples * static_cast<size_t>(info.bytesPerSample);
}

int32_t PlaneHeight(int plane, int32_t height) { return plane > 0 ? (height + 1) / 2 : height; }

bool ComputeLayout(int32_t width, int32_t height, const PixelFormatInfo& info, Layout& out) {
  if (!info.known) return false;
  out.planeCount = info.planeCount;
  size_t offset = 0;
  for (int p = 0; p < info.planeCount; ++p) {
    out.offsets[p] = offset;
    out.strides[p] = AlignUp(RowBytes(info, p, width));
    offset += AlignUp(out.strides[p] * static_cast<size_t>(PlaneHeight(p, height)));
  }
  out.size = offset;
  return true;
}

uint8_t* AllocateBlock(size_t size) {
  void* p = std::aligned_alloc(kPixelBufferAlignment, size);
  if (p != nullptr) std::memset(p, 0, size);
  return static_cast<uint8_t*>(p);
}

bool ValidSize(int32_t width, int32_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide;
}

}  // namespace

PixelFormatInfo GetPixelFormatInfo(uint32_t format) {
  PixelFormatInfo info;
  switch (format) {
    case kPixelFormat420v:
    case kPixelFormat420f:
      info = {true, 2, 1, true, format == kPixelFormat420f, 8};
      break;
    case kPixelFormatY420:
    case kPixelFormatF420:
      info = {true, 3, 1, false, format == kPixelFormatF420, 8};
      break;
    case kPixelFormatX420:
    case kPixelFormatXF20:
      info = {true, 2, 2, true, format == kPixelFormatXF20, 10};
      break;
    case kPixelFormatBGRA:
      info = {true, 1, 4, false, true, 8};
      break;
    default:
      break;
  }
  return info;
}

std::string PixelFormatName(uint32_t format) {
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) name[i] = static_cast<char>((format >> (24 - 8 * i)) & 0xFF);
  return name;
}

PixelBuffer::PixelBuffer(int32_t width, int32_t height, uint32_t format, const Attributes& attributes)
    : width_(width), height_(height), format_(format), attributes_(attributes) {}

PixelBuffer::~PixelBuffer() {
  if (releasePlanes_) releasePlanes_();
  if (block_ == nullptr) return;
  if (recycleBin_) {
    std::lock_guard<std::mutex> lock(recycleBin_->mutex);
    if (recycleBin_->poolAlive && recycleBin_->idle.size() < recycleBin_->maximumIdle) {
      recycleBin_->idle.push_back(block_);
      return;
    }
  }
  std::free(block_);
}

int PixelBuffer::Create(int32_t width, int32_t height, uint32_t format, PixelBufferRef& out) {
  return Create(width, height, format, Attributes{}, out);
}

int PixelBuffer::Create(int32_t width, int32_t height, uint32_t format, const Attributes& attributes,
                        PixelBufferRef& out) {
  out.reset();
  if (!ValidSize(width, height)) return kPixelBufferErrorInvalidSize;
  const PixelFormatInfo info = GetPixelFormatInfo(format);
  Layout layout;
  if (!ComputeLayout(width, height, info, layout)) return kPixelBufferErrorInvalidPixelFormat;
  uint8_t* block = AllocateBlock(layout.size);
  if (block == nullptr) return kPixelBufferErrorAllocationFailed;
  auto* buffer = new (std::nothrow) PixelBuffer(width, height, format, attributes);
  if (buffer == nullptr) {
    std::free(block);
    return kPixelBufferErrorAllocationFailed;
  }
  buffer->block_ = block;
  buffer->planeCount_ = layout.planeCount;
  buffer->dataSize_ = layout.size;
  for (int p = 0; p < layout.planeCount; ++p) {
    buffer->planes_[p] = block + layout.offsets[p];
    buffer->strides_[p] = layout.strides[p];
  }
  out = PixelBufferRef::Adopt(buffer);
  return kPixelBufferSuccess;
}

int PixelBuffer::CreateWithPlanes(int32_t width, int32_t height, uint32_t format, const uint8_t* const* planes,
                                  const int32_t* strides, std::function<void()> releasePlanes,
                                  PixelBufferRef& out) {
  out.reset();
  auto fail = [&](int status) {
    if (releasePlanes) releasePlanes();
    return status;
  };
  if (!ValidSize(width, height)) return fail(kPixelBufferErrorInvalidSize);
  const PixelFormatInfo info = GetPixelFormatInfo(format);
  if (!info.known) return fail(kPixelBufferErrorInvalidPixelFormat);
  if (planes == nullptr || strides == nullptr) return fail(kPixelBufferErrorInvalidArgument);
  for (int p = 0; p < info.planeCount; ++p) {
    if (planes[p] == nullptr || strides[p] <= 0 || static_cast<size_t>(strides[p]) < RowBytes(info, p, width)) {
      return fail(kPixelBufferErrorInvalidArgument);
    }
  }
  auto* buffer = new (std::nothrow) PixelBuffer(width, height, format, Attributes{false});
  if (buffer == nullptr) return fail(kPixelBufferErrorAllocationFailed);
  buffer->planeCount_ = info.planeCount;
  for (int p = 0; p < info.planeCount; ++p) {
    buffer->planes_[p] = const_cast<uint8_t*>(planes[p]);
    buffer->strides_[p] = static_cast<size_t>(strides[p]);
    buffer->dataSize_ += buffer->strides_[p] * static_cast<size_t>(PlaneHeight(p, height));
  }
  buffer->releasePlanes_ = std::move(releasePlanes);
  out = PixelBufferRef::Adopt(buffer);
  return kPixelBufferSuccess;
}

void PixelBuffer::Retain() { refCount_.fetch_add(1, std::memory_order_relaxed); }

void PixelBuffer::Release() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int32_t PixelBuffer::RetainCount() const { return refCount_.load(std::memory_order_acquire); }

bool PixelBuffer::isFullRange() const { return GetPixelFormatInfo(format_).fullRange; }

uint8_t* PixelBuffer::baseAddressOfPlane(int plane) const {
  return (plane >= 0 && plane < planeCount_) ? planes_[plane] : nullptr;
}

size_t PixelBuffer::bytesPerRowOfPlane(int plane) const {
  return (plane >= 0 && plane < planeCount_) ? strides_[plane] : 0;
}

int32_t PixelBuffer::widthOfPlane(int plane) const {
  if (plane < 0 || plane >= planeCount_) return 0;
  return plane == 0 ? width_ : (width_ + 1) / 2;
}

int32_t PixelBuffer::heightOfPlane(int plane) const {
  if (plane < 0 || plane >= planeCount_) return 0;
  return plane == 0 ? height_ : (height_ + 1) / 2;
}

int PixelBuffer::LockBaseAddress(uint32_t) {
  lockCount_.fetch_add(1, std::memory_order_acq_rel);
  return kPixelBufferSuccess;
}

int PixelBuffer::UnlockBaseAddress(uint32_t) {
  int32_t held = lockCount_.load(std::memory_order_acquire);
  while (held > 0) {
    if (lockCount_.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) return kPixelBufferSuccess;
  }
  return kPixelBufferErrorInvalidArgument;
}

ColorAttachments PixelBuffer::colorAttachments() const {
  std::lock_guard<std::mutex> lock(attachmentsMutex_);
  return attachments_;
}

void PixelBuffer::setColorAttachments(const ColorAttachments& attachments) {
  std::lock_guard<std::mutex> lock(attachmentsMutex_);
  attachments_ = attachments;
}

PixelBufferRef::PixelBufferRef(PixelBuffer* buffer) : buffer_(buffer) {
  if (buffer_ != nullptr) buffer_->Retain();
}

PixelBufferRef::PixelBufferRef(const PixelBufferRef& other) : PixelBufferRef(other.buffer_) {}

PixelBufferRef::PixelBufferRef(PixelBufferRef&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }

PixelBufferRef& PixelBufferRef::operator=(PixelBufferRef other) noexcept {
  std::swap(buffer_, other.buffer_);
  return *this;
}

PixelBufferRef::~PixelBufferRef() { reset(); }

PixelBufferRef PixelBufferRef::Adopt(PixelBuffer* buffer) {
  PixelBufferRef ref;
  ref.buffer_ = buffer;
  return ref;
}

PixelBuffer* PixelBufferRef::detach() {
  PixelBuffer* buffer = buffer_;
  buffer_ = nullptr;
  return buffer;
}

void PixelBufferRef::reset() {
  if (buffer_ != nullptr) std::exchange(buffer_, nullptr)->Release();
}

PixelBufferPool::PixelBufferPool(int32_t width, int32_t height, uint32_t format, size_t maximumRecycled)
    : width_(width), height_(height), format_(format), bin_(std::make_shared<PixelBufferRecycleBin>()) {
  bin_->maximumIdle = maximumRecycled;
}

PixelBufferPool::~PixelBufferPool() {
  std::lock_guard<std::mutex> lock(bin_->mutex);
  bin_->poolAlive = false;
  for (uint8_t* block : bin_->idle) std::free(block);
  bin_->idle.clear();
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::Create(int32_t width, int32_t height, uint32_t format,
                                                         size_t maximumRecycled) {
  if (!ValidSize(width, height) || !GetPixelFormatInfo(format).known) return nullptr;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, format, maximumRecycled));
}

int PixelBufferPool::createPixelBuffer(PixelBufferRef& out) {
  out.reset();
  Layout layout;
  ComputeLayout(width_, height_, GetPixelFormatInfo(format_), layout);
  uint8_t* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(bin_->mutex);
    if (!bin_->idle.empty()) {
      block = bin_->idle.back();
      bin_->idle.pop_back();
    }
  }
  if (block == nullptr) {
    block = AllocateBlock(layout.size);
    if (block == nullptr) return kPixelBufferErrorPoolAllocationFailed;
    std::lock_guard<std::mutex> lock(bin_->mutex);
    ++bin_->allocated;
  }
  auto* buffer = new (std::nothrow) PixelBuffer(width_, height_, format_, PixelBuffer::Attributes{});
  if (buffer == nullptr) {
    std::free(block);
    return kPixelBufferErrorPoolAllocationFailed;
  }
  buffer->block_ = block;
  buffer->recycleBin_ = bin_;
  buffer->planeCount_ = layout.planeCount;
  buffer->dataSize_ = layout.size;
  for (int p = 0; p < layout.planeCount; ++p) {
    buffer->planes_[p] = block + layout.offsets[p];
    buffer->strides_[p] = layout.strides[p];
  }
  out = PixelBufferRef::Adopt(buffer);
  return kPixelBufferSuccess;
}

size_t PixelBufferPool::recycledCount() const {
  std::lock_guard<std::mutex> lock(bin_->mutex);
  return bin_->idle.size();
}

size_t PixelBufferPool::allocatedCount() const {
  std::lock_guard<std::mutex> lock(bin_->mutex);
  return bin_->allocated;
}

}  // namespace orvan::internal
