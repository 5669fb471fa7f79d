// Pixel buffers: reference-counted pictures whose planes live in one aligned
// block, tagged with a FourCC format and colour attachments, and the pools that
// recycle them. Captured, decoded and to-be-encoded pictures travel as pixel
// buffers through the SDK without copies. No libwebrtc or X11 header here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvan::internal {

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d));
}

// Pixel formats, as their four characters (most significant byte first).
// Bi-planar formats: plane 0 luma, plane 1 interleaved Cb/Cr at half width
// and half height (rounded up). Tri-planar formats: plane 0 luma, planes 1
// and 2 Cb and Cr, each at half width and half height (rounded up). 10-bit
// formats store each sample in 16 bits, little endian, value in the high 10
// bits (P010 layout).
inline constexpr uint32_t kPixelFormat420v = FourCC('4', '2', '0', 'v');  // NV12, 8-bit, video range
inline constexpr uint32_t kPixelFormat420f = FourCC('4', '2', '0', 'f');  // NV12, 8-bit, full range
inline constexpr uint32_t kPixelFormatY420 = FourCC('y', '4', '2', '0');  // I420, 8-bit, video range
inline constexpr uint32_t kPixelFormatF420 = FourCC('f', '4', '2', '0');  // I420, 8-bit, full range
inline constexpr uint32_t kPixelFormatX420 = FourCC('x', '4', '2', '0');  // P010, 10-bit, video range
inline constexpr uint32_t kPixelFormatXF20 = FourCC('x', 'f', '2', '0');  // P010, 10-bit, full range
inline constexpr uint32_t kPixelFormatBGRA = FourCC('B', 'G', 'R', 'A');  // packed, bytes B, G, R, A

// Status codes of pixel-buffer operations (CoreVideo's values).
inline constexpr int kPixelBufferSuccess = 0;
inline constexpr int kPixelBufferErrorInvalidArgument = -6661;
inline constexpr int kPixelBufferErrorAllocationFailed = -6662;
inline constexpr int kPixelBufferErrorUnsupported = -6663;
inline constexpr int kPixelBufferErrorInvalidPixelFormat = -6680;
inline constexpr int kPixelBufferErrorInvalidSize = -6681;
inline constexpr int kPixelBufferErrorPoolAllocationFailed = -6690;

// Lock flag: the locker only reads the planes.
inline constexpr uint32_t kPixelBufferLockReadOnly = 0x1;

// Row strides of buffers this layer allocates are multiples of this, and
// every plane starts on such a boundary.
inline constexpr size_t kPixelBufferAlignment = 64;

enum class YCbCrMatrix : uint8_t { kUnspecified = 0, kITU_R_601_4, kITU_R_709_2, kITU_R_2020 };
enum class ColorPrimaries : uint8_t { kUnspecified = 0, kITU_R_709_2, kEBU_3213, kSMPTE_C, kITU_R_2020, kP3_D65 };
enum class TransferFunction : uint8_t {
  kUnspecified = 0,
  kITU_R_709_2,
  kSMPTE_ST_2084_PQ,
  kITU_R_2100_HLG,
  kSRGB,
  kLinear,
};

// Colour attachments that travel with the picture to encoders and renderers.
struct ColorAttachments {
  YCbCrMatrix matrix = YCbCrMatrix::kUnspecified;
  ColorPrimaries primaries = ColorPrimaries::kUnspecified;
  TransferFunction transfer = TransferFunction::kUnspecified;
  bool operator==(const ColorAttachments&) const = default;
};

// Facts about a pixel format; `known` false for codes this layer does not hold.
struct PixelFormatInfo {
  bool known = false;
  int planeCount = 0;       // 1 packed, 2 bi-planar, 3 tri-planar
  int bytesPerSample = 0;   // 1 for 8-bit, 2 for 10-bit, 4 for BGRA pixels
  bool biPlanar = false;
  bool fullRange = false;   // luma/chroma span the whole code range
  int bitDepth = 0;         // 8 or 10
};
PixelFormatInfo GetPixelFormatInfo(uint32_t format);

// The four characters of a format code, most significant byte first.
std::string PixelFormatName(uint32_t format);

class PixelBufferPool;
class PixelBufferRef;
struct PixelBufferRecycleBin;

// One picture. Created through Create/CreateWithPlanes or a pool; destroyed
// when the last reference goes (Retain/Release, or PixelBufferRef). Size,
// format and plane geometry never change; attachments may be set by the
// producer before it hands the buffer on. Plane memory stays valid and
// writable for the buffer's whole life; Lock/Unlock only count, as on a
// platform where locking maps memory, so callers keep the lock discipline.
// Free-threaded.
class PixelBuffer {
 public:
  struct Attributes {
    // Planes start and rows are padded to kPixelBufferAlignment; the flag only
    // records that the buffer stands in for a shareable (GPU) surface.
    bool ioSurfaceBacked = true;
  };

  // A zero-filled buffer. kPixelBufferSuccess, or InvalidSize for a width or
  // height below 1 (or too large), InvalidPixelFormat for an unknown format,
  // AllocationFailed.
  static int Create(int32_t width, int32_t height, uint32_t format, PixelBufferRef& out);
  static int Create(int32_t width, int32_t height, uint32_t format, const Attributes& attributes,
                    PixelBufferRef& out);

  // Wraps planes owned by someone else without copying; `releasePlanes` runs
  // once when the buffer is destroyed (also when creation fails). Each stride
  // must hold a visible row of its plane; planes must stay valid until then.
  static int CreateWithPlanes(int32_t width, int32_t height, uint32_t format, const uint8_t* const* planes,
                              const int32_t* strides, std::function<void()> releasePlanes, PixelBufferRef& out);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  void Retain();
  // The release that brings the count to 0 destroys the buffer (pool buffers
  // give their memory back to a pool that still exists).
  void Release();
  int32_t RetainCount() const;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint32_t pixelFormat() const { return format_; }
  bool ioSurfaceBacked() const { return attributes_.ioSurfaceBacked; }
  bool isPlanar() const { return planeCount_ > 1; }
  int planeCount() const { return planeCount_; }
  bool isFullRange() const;

  // Plane geometry. For a packed format, plane 0 is the whole picture and
  // baseAddress() equals baseAddressOfPlane(0). Out-of-range planes give
  // null / 0. Widths and heights are in samples of that plane (chroma pairs
  // for plane 1 of bi-planar formats, single Cb or Cr samples for planes 1
  // and 2 of tri-planar ones).
  uint8_t* baseAddress() const { return baseAddressOfPlane(0); }
  size_t bytesPerRow() const { return bytesPerRowOfPlane(0); }
  uint8_t* baseAddressOfPlane(int plane) const;
  size_t bytesPerRowOfPlane(int plane) const;
  int32_t widthOfPlane(int plane) const;
  int32_t heightOfPlane(int plane) const;
  // Bytes of the whole block (all planes with their padding).
  size_t dataSize() const { return dataSize_; }

  // Counts a lock; always succeeds for a live buffer (kPixelBufferSuccess).
  int LockBaseAddress(uint32_t flags);
  // InvalidArgument when the buffer is not locked.
  int UnlockBaseAddress(uint32_t flags);
  // Locks held right now.
  int32_t lockCount() const { return lockCount_.load(std::memory_order_acquire); }

  ColorAttachments colorAttachments() const;
  void setColorAttachments(const ColorAttachments& attachments);

  // Whether a pool made this buffer.
  bool fromPool() const { return recycleBin_ != nullptr; }

 private:
  friend class PixelBufferPool;
  PixelBuffer(int32_t width, int32_t height, uint32_t format, const Attributes& attributes);
  ~PixelBuffer();

  int32_t width_;
  int32_t height_;
  uint32_t format_;
  Attributes attributes_;
  int planeCount_ = 0;
  static constexpr int kMaxPlanes = 3;
  uint8_t* planes_[kMaxPlanes] = {nullptr, nullptr, nullptr};
  size_t strides_[kMaxPlanes] = {0, 0, 0};
  size_t dataSize_ = 0;
  // Owned memory (null for wrapped planes); handed back to the pool if any.
  uint8_t* block_ = nullptr;
  std::function<void()> releasePlanes_;
  std::shared_ptr<PixelBufferRecycleBin> recycleBin_;  // of the pool that made it
  std::atomic<int32_t> refCount_{1};
  std::atomic<int32_t> lockCount_{0};
  mutable std::mutex attachmentsMutex_;
  ColorAttachments attachments_;
};

// Owning handle: one reference of a PixelBuffer. Copy retains, destruction
// releases. Not synchronised itself (like std::shared_ptr).
class PixelBufferRef {
 public:
  PixelBufferRef() = default;
  // Takes a new reference of `buffer` (null allowed).
  explicit PixelBufferRef(PixelBuffer* buffer);
  PixelBufferRef(const PixelBufferRef& other);
  PixelBufferRef(PixelBufferRef&& other) noexcept;
  PixelBufferRef& operator=(PixelBufferRef other) noexcept;
  ~PixelBufferRef();

  // Wraps a reference the caller already holds (no Retain).
  static PixelBufferRef Adopt(PixelBuffer* buffer);

  PixelBuffer* get() const { return buffer_; }
  PixelBuffer* operator->() const { return buffer_; }
  PixelBuffer& operator*() const { return *buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  // Gives up the reference without releasing it.
  PixelBuffer* detach();
  void reset();

 private:
  PixelBuffer* buffer_ = nullptr;
};

// Buffers of one size and format whose memory is reused: a released buffer's
// block goes back to the pool, and the next createPixelBuffer takes it (its
// old contents stay; callers overwrite every visible sample). At most
// `maximumRecycled` idle blocks are kept. The pool may die before its
// buffers. Free-threaded.
class PixelBufferPool {
 public:
  static constexpr size_t kDefaultMaximumRecycled = 8;

  // Null for a size or format PixelBuffer::Create refuses.
  static std::shared_ptr<PixelBufferPool> Create(int32_t width, int32_t height, uint32_t format,
                                                 size_t maximumRecycled = kDefaultMaximumRecycled);
  ~PixelBufferPool();

  // A buffer of the pool's size and format; kPixelBufferSuccess or
  // PoolAllocationFailed.
  int createPixelBuffer(PixelBufferRef& out);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint32_t pixelFormat() const { return format_; }
  // Idle blocks waiting for reuse.
  size_t recycledCount() const;
  // Blocks allocated by this pool so far.
  size_t allocatedCount() const;

 private:
  PixelBufferPool(int32_t width, int32_t height, uint32_t format, size_t maximumRecycled);

  int32_t width_;
  int32_t height_;
  uint32_t format_;
  std::shared_ptr<PixelBufferRecycleBin> bin_;
};

}  // namespace orvan::internal
