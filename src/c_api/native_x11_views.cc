#include "c_api/native_x11_views.h"

#include <X11/Xlib.h>

#include <cstdint>

#include "platform/linux/x11_connection.h"

namespace orvan::capi {

NativeX11Views& NativeX11Views::instance() {
  static auto* views = new NativeX11Views();
  return *views;
}

NativeX11View* NativeX11Views::viewOf(void* windowId) {
  const auto window = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(windowId));
  if (window == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (display_ == nullptr) {
    // Renderers open connections of their own from this one's name; it is
    // asked only for its name and extensions, under the registry's lock.
    display_ = internal::OpenX11Display(nullptr);
    if (display_ == nullptr) return nullptr;
  }
  std::unique_ptr<NativeX11View>& view = views_[window];
  if (!view) view = std::make_unique<NativeX11View>(NativeX11View{display_, window});
  return view.get();
}

}  // namespace orvan::capi
