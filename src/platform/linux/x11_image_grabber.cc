#include "platform/linux/x11_image_grabber.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_error_trap.h"

namespace orvan::internal {

namespace {

constexpr int kBytesPerPixel = 4;
constexpr unsigned long kRedMask = 0xff0000;
constexpr unsigned long kGreenMask = 0x00ff00;
constexpr unsigned long kBlueMask = 0x0000ff;

// Server pixels in memory are B, G, R, X on this little-endian machine; the
// fourth byte is undefined for depth 24, so it is set.
void CopyRows(const uint8_t* src, int srcStride, int width, int height, uint8_t* dst, int dstStride) {
  for (int row = 0; row < height; ++row) {
    const auto* from = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(row) * srcStride);
    auto* to = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(row) * dstStride);
    for (int x = 0; x < width; ++x) to[x] = from[x] | 0xff000000u;
  }
}

// The channel masks were checked on the visual at Create: images of pixmaps
// come back without them.
bool LayoutIsBgra(const XImage* image) { return image->bits_per_pixel == 32 && image->byte_order == LSBFirst; }

}  // namespace

std::unique_ptr<X11ImageGrabber> X11ImageGrabber::Create(Display* display, int depth, int maxWidth, int maxHeight,
                                                         bool allowShm) {
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  if (visual->c_class != TrueColor || visual->red_mask != kRedMask || visual->green_mask != kGreenMask ||
      visual->blue_mask != kBlueMask || maxWidth < 1 || maxHeight < 1) {
    return nullptr;
  }
  std::unique_ptr<X11ImageGrabber> grabber(new X11ImageGrabber(display, depth, maxWidth, maxHeight));
  TrapErrorsOf(display);
  if (allowShm && XShmQueryExtension(display)) grabber->attachShm();
  return grabber;
}

X11ImageGrabber::X11ImageGrabber(Display* display, int depth, int maxWidth, int maxHeight)
    : display_(display),
      visual_(DefaultVisual(display, DefaultScreen(display))),
      depth_(depth),
      maxWidth_(maxWidth),
      maxHeight_(maxHeight) {}

X11ImageGrabber::~X11ImageGrabber() {
  if (shmImage_ == nullptr) return;
  // A dead connection would wait forever for the detach's round trip.
  if (!X11ConnectionLost(display_)) {
    XShmDetach(display_, &shm_);
    XSync(display_, False);
  }
  shmImage_->data = nullptr;
  XDestroyImage(shmImage_);
  shmdt(shm_.shmaddr);
}

bool X11ImageGrabber::attachShm() {
  XImage* image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                                  static_cast<unsigned>(maxWidth_), static_cast<unsigned>(maxHeight_));
  if (image == nullptr) return false;
  if (!LayoutIsBgra(image)) {
    XDestroyImage(image);
    return false;
  }
  shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    XDestroyImage(image);
    return false;
  }
  shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  // Marked for removal at once: the segment goes away with its last user,
  // even if this process dies.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    XDestroyImage(image);
    return false;
  }
  image->data = shm_.shmaddr;
  shm_.readOnly = False;
  const uint64_t errorsBefore = ErrorsOf(display_);
  const bool attached = XShmAttach(display_, &shm_) != 0;
  XSync(display_, False);
  if (!attached || ErrorsOf(display_) != errorsBefore) {
    // A server that cannot reach our memory (another host or namespace).
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm_.shmaddr);
    return false;
  }
  shmImage_ = image;
  return true;
}

bool X11ImageGrabber::read(Drawable drawable, int x, int y, int width, int height, uint8_t* dst, int dstStride) {
  if (width < 1 || height < 1 || width > maxWidth_ || height > maxHeight_ || x < 0 || y < 0) return false;
  return usesShm() ? readShm(drawable, x, y, width, height, dst, dstStride)
                   : readPlain(drawable, x, y, width, height, dst, dstStride);
}

bool X11ImageGrabber::readShm(Drawable drawable, int x, int y, int width, int height, uint8_t* dst, int dstStride) {
  // A header of the rectangle's size over the same segment: the server writes
  // exactly width x height pixels, rows packed at the header's stride.
  XImage* image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, shm_.shmaddr, &shm_,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (image == nullptr) return false;
  const bool ok = XShmGetImage(display_, drawable, image, x, y, AllPlanes) != 0;
  if (ok) CopyRows(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, width, height, dst, dstStride);
  image->data = nullptr;
  XDestroyImage(image);
  return ok;
}

bool X11ImageGrabber::readPlain(Drawable drawable, int x, int y, int width, int height, uint8_t* dst,
                                int dstStride) {
  XImage* image = XGetImage(display_, drawable, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const bool ok = LayoutIsBgra(image);
  if (ok) CopyRows(reinterpret_cast<const uint8_t*>(image->data), image->bytes_per_line, width, height, dst, dstStride);
  XDestroyImage(image);
  return ok;
}

}  // namespace orvan::internal
