#include "platform/linux/xshm_render_surface.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_own_connection.h"

namespace orvan::internal {
namespace {

constexpr int kDepth = 24;
constexpr int kBitsPerPixel = 32;
constexpr unsigned long kRedMask = 0xff0000;
constexpr unsigned long kGreenMask = 0x00ff00;
constexpr unsigned long kBlueMask = 0x0000ff;

}  // namespace

struct XShmRenderSurface::Native {
  Display* display = nullptr;
  Window parent = 0;
  Window child = 0;
  Visual* visual = nullptr;
  GC gc = nullptr;
  bool lost = false;
  bool useShm = false;
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  bool attached = false;

  ~Native() {
    freeImage();
    if (display == nullptr) return;
    if (gc != nullptr) XFreeGC(display, gc);
    if (child != 0 && !lost) XDestroyWindow(display, child);
    XSync(display, False);
    StopTrappingErrorsOf(display);
    CloseX11Display(display);
  }

  void freeImage() {
    if (image == nullptr) return;
    if (attached) {
      XShmDetach(display, &segment);
      XSync(display, False);
      attached = false;
    }
    if (segment.shmaddr != nullptr) {
      shmdt(segment.shmaddr);
      segment = {};
      image->data = nullptr;  // not XDestroyImage's to free
    }
    XDestroyImage(image);
    image = nullptr;
  }

  bool makeSharedImage(int width, int height) {
    image = XShmCreateImage(display, visual, kDepth, ZPixmap, nullptr, &segment, static_cast<unsigned>(width),
                            static_cast<unsigned>(height));
    if (image == nullptr) return false;
    const size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height);
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) return false;
    segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both sides have detached.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
      segment.shmaddr = nullptr;
      return false;
    }
    image->data = segment.shmaddr;
    segment.readOnly = False;
    const uint64_t errorsBefore = ErrorsOf(display);
    XShmAttach(display, &segment);
    XSync(display, False);
    attached = ErrorsOf(display) == errorsBefore;
    return attached;
  }

  bool makeImage(int width, int height) {
    freeImage();
    if (useShm && makeSharedImage(width, height)) return true;
    freeImage();
    useShm = false;
    const int stride = width * 4;
    auto* data = static_cast<char*>(std::calloc(static_cast<size_t>(stride) * static_cast<size_t>(height), 1));
    if (data == nullptr) return false;
    image = XCreateImage(display, visual, kDepth, ZPixmap, 0, data, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), kBitsPerPixel, stride);
    if (image == nullptr) std::free(data);
    return image != nullptr;
  }
};

std::unique_ptr<XShmRenderSurface> XShmRenderSurface::Create(void* display, unsigned long parent, Failure* failure,
                                                             std::string* error) {
  *failure = Failure::kNotAView;
  XWindowAttributes parentAttributes{};
  auto native = std::make_unique<Native>();
  native->display = OpenOwnConnection(display, parent, &parentAttributes, error);
  if (native->display == nullptr) return nullptr;
  native->parent = parent;
  Visual* visual = parentAttributes.visual;
  if (parentAttributes.depth != kDepth || visual == nullptr || visual->c_class != TrueColor ||
      visual->red_mask != kRedMask || visual->green_mask != kGreenMask || visual->blue_mask != kBlueMask) {
    *failure = Failure::kVisual;
    *error = "the window's visual is not 24-bit TrueColor (depth " + std::to_string(parentAttributes.depth) + ")";
    return nullptr;
  }
  Native& n = *native;
  n.visual = visual;
  const int width = std::max(1, parentAttributes.width);
  const int height = std::max(1, parentAttributes.height);
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;
  attributes.border_pixel = 0;
  n.child = XCreateWindow(n.display, parent, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          kDepth, InputOutput, visual, CWBackPixmap | CWBorderPixel, &attributes);
  // Exposures say that parts shown earlier must be put again.
  XSelectInput(n.display, n.child, ExposureMask);
  MapChildOverParent(n.display, parent, n.child);
  n.gc = XCreateGC(n.display, n.child, 0, nullptr);
  n.useShm = XShmQueryExtension(n.display) == True;
  XSync(n.display, False);
  if (!n.makeImage(width, height)) {
    *failure = Failure::kVisual;
    *error = "cannot make an image of " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  *failure = Failure::kNone;
  std::unique_ptr<XShmRenderSurface> surface(new XShmRenderSurface(std::move(native)));
  surface->width_ = width;
  surface->height_ = height;
  return surface;
}

XShmRenderSurface::XShmRenderSurface(std::unique_ptr<Native> native) : native_(std::move(native)) {}

XShmRenderSurface::~XShmRenderSurface() = default;

unsigned long XShmRenderSurface::window() const { return native_->child; }

bool XShmRenderSurface::sharedMemory() const { return native_->useShm; }

uint8_t* XShmRenderSurface::pixels() { return reinterpret_cast<uint8_t*>(native_->image->data); }

int XShmRenderSurface::stride() const { return native_->image->bytes_per_line; }

bool XShmRenderSurface::prepare() {
  Native& n = *native_;
  int width = width_;
  int height = height_;
  XEvent exposed;
  while (XCheckTypedWindowEvent(n.display, n.child, Expose, &exposed)) stale_ = true;
  // The child goes with a destroyed parent.
  if (!FollowParent(n.display, n.parent, &width, &height)) n.lost = true;
  if (n.lost) return false;
  if (width != width_ || height != height_) {
    XResizeWindow(n.display, n.child, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!n.makeImage(width, height)) {
      n.lost = true;
      return false;
    }
    width_ = width;
    height_ = height;
    stale_ = true;
  }
  return true;
}

bool XShmRenderSurface::takeStale() { return std::exchange(stale_, false); }

bool XShmRenderSurface::presentRows(int top, int rows, std::string* error) {
  Native& n = *native_;
  top = std::clamp(top, 0, height_);
  rows = std::clamp(rows, 0, height_ - top);
  if (rows == 0) return true;
  const uint64_t errorsBefore = ErrorsOf(n.display);
  if (n.useShm) {
    XShmPutImage(n.display, n.child, n.gc, n.image, 0, top, 0, top, static_cast<unsigned>(width_),
                 static_cast<unsigned>(rows), False);
  } else {
    XPutImage(n.display, n.child, n.gc, n.image, 0, top, 0, top, static_cast<unsigned>(width_),
              static_cast<unsigned>(rows));
  }
  // The image is reused for the next frame only once the server has read it.
  XSync(n.display, False);
  if (ErrorsOf(n.display) != errorsBefore) {
    *error = "the server refused the image";
    return false;
  }
  return true;
}

}  // namespace orvan::internal
